import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The program serves dist/ from its embedded copy under /www/dist/, so every address is relative.
export default defineConfig({
  base: './',
  plugins: [vue()],
  server: { port: 8080, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: true,
    chunkSizeWarningLimit: 4096,
    // Images stay files under img/ rather than inline data.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'js/[name].[hash].js',
        chunkFileNames: 'js/[name].[hash].js',
        assetFileNames: (asset) => {
          const name = asset.names?.[0] ?? asset.name ?? ''
          if (name.endsWith('.css')) return 'css/[name].[hash][extname]'
          if (/\.(png|jpe?g|gif|svg|webp|ico)$/.test(name)) return 'img/[name].[hash][extname]'
          return 'assets/[name].[hash][extname]'
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
  },
})
