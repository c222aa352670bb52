import { createApp } from 'vue'
import { createPinia } from 'pinia'
import Antd from 'ant-design-vue'
import 'ant-design-vue/dist/reset.css'
import App from './App.vue'
import { vSee } from './directives/see.js'

createApp(App).use(createPinia()).use(Antd).directive('see', vSee).mount('#app')
