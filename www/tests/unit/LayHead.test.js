import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import Antd from 'ant-design-vue'
import { createPinia, setActivePinia } from 'pinia'
import LayHead from '../../src/components/LayHead.vue'
import { usePanStore } from '../../src/store/pan.js'

const names = ['goBdWho', 'goHvWho', 'goListTasks']

function bindWorld({ bd, hv }) {
  window.goBdWho = vi.fn(async () => ({ message: '', data: bd }))
  window.goHvWho = vi.fn(async () => (hv ? { message: '', data: hv } : { message: '没有登录用户', data: null }))
  window.goListTasks = vi.fn(async () => ({ message: '', data: { list: [], more: false, next_page_token: 0, total: 3 } }))
}

describe('LayHead task refresh', () => {
  let pinia
  beforeEach(() => {
    vi.useFakeTimers()
    pinia = createPinia()
    setActivePinia(pinia)
  })
  afterEach(() => {
    vi.useRealTimers()
    for (const n of names) delete window[n]
  })

  const mountHead = () => mount(LayHead, { global: { plugins: [pinia, Antd] } })

  it('lists tasks 50 ms after showing and every 5 s while both accounts are signed in', async () => {
    bindWorld({ bd: { uid: 1, name: 'a' }, hv: { sub: 's' } })
    const w = mountHead()
    await flushPromises()
    expect(window.goBdWho).toHaveBeenCalledTimes(1)
    expect(window.goHvWho).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(49)
    expect(window.goListTasks).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(window.goListTasks).toHaveBeenCalledWith(1, 0, 10)
    await vi.advanceTimersByTimeAsync(10000)
    expect(window.goListTasks).toHaveBeenCalledTimes(3)
    expect(usePanStore().ingTaskTotal).toBe(3)

    // Signed out of Hovana: no more listing; signed in again: it resumes.
    usePanStore().hvUser = {}
    await vi.advanceTimersByTimeAsync(5000)
    expect(window.goListTasks).toHaveBeenCalledTimes(3)
    usePanStore().hvUser = { sub: 's' }
    await vi.advanceTimersByTimeAsync(5000)
    expect(window.goListTasks).toHaveBeenCalledTimes(4)

    w.unmount()
    await vi.advanceTimersByTimeAsync(20000)
    expect(window.goListTasks).toHaveBeenCalledTimes(4)
  })

  it('never lists tasks with only one account', async () => {
    bindWorld({ bd: { uid: 1, name: 'a' }, hv: null })
    const w = mountHead()
    await vi.advanceTimersByTimeAsync(11000)
    expect(window.goListTasks).not.toHaveBeenCalled()
    expect(w.find('[data-test=bd-account]').text()).toBe('百度帐号：a')
    expect(w.find('[data-test=hv-login]').text()).toContain('登录Hovana帐号')
    w.unmount()
  })
})
