import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import Antd from 'ant-design-vue'
import { createPinia } from 'pinia'
import { nextTick } from 'vue'
import App from '../../src/App.vue'

function mountApp() {
  return mount(App, { global: { plugins: [createPinia(), Antd] }, attachTo: document.body })
}

describe('App speed box', () => {
  it('starts at 0/s both ways', () => {
    const w = mountApp()
    expect(w.get('[data-test=upload]').text()).toContain('0/s')
    expect(w.get('[data-test=download]').text()).toContain('0/s')
    w.unmount()
  })

  it('shows the texts of the speed event and ignores malformed details', async () => {
    const w = mountApp()
    window.dispatchEvent(new CustomEvent('speed', { detail: { upload: '1.50MB/s', download: '0B/s' }, bubbles: false }))
    await nextTick()
    expect(w.get('[data-test=upload]').text()).toContain('1.50MB/s')
    expect(w.get('[data-test=download]').text()).toContain('0B/s')
    window.dispatchEvent(new CustomEvent('speed', { detail: null }))
    await nextTick()
    expect(w.get('[data-test=upload]').text()).toContain('1.50MB/s')
    w.unmount()
  })
})
