import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h, withDirectives } from 'vue'
import { seeThreshold, vSee } from '../../src/directives/see.js'

describe('seeThreshold', () => {
  it.each([
    [undefined, 0.1],
    ['', 0.1],
    ['50', 0.5],
    ['25', 0.3], // one decimal place
    ['0', 0],
    ['100', 1],
    ['250', 1], // at most 100
    ['-5', 0.1],
    ['abc', 0.1],
  ])('argument %j gives %s', (arg, value) => {
    expect(seeThreshold(arg)).toBe(value)
  })
})

// A stand-in observer that lets the test say how much of the element is in view.
class FakeObserver {
  static all = []
  constructor(callback, options) {
    this.callback = callback
    this.options = options
    this.targets = []
    this.disconnected = false
    FakeObserver.all.push(this)
  }
  observe(el) {
    this.targets.push(el)
  }
  disconnect() {
    this.disconnected = true
  }
  show(ratio) {
    if (!this.disconnected) this.callback(this.targets.map((target) => ({ target, intersectionRatio: ratio })))
  }
}

function mountWith(callback, arg, modifiers = {}) {
  const C = defineComponent({
    render: () => withDirectives(h('div'), [[vSee, callback, arg, modifiers]]),
  })
  return mount(C)
}

describe('v-see', () => {
  beforeEach(() => {
    FakeObserver.all = []
    vi.stubGlobal('IntersectionObserver', FakeObserver)
  })
  afterEach(() => vi.unstubAllGlobals())

  it('reports true above the threshold and false otherwise', () => {
    const seen = []
    const w = mountWith((v) => seen.push(v), '50')
    const [o] = FakeObserver.all
    expect(o.options.threshold).toEqual([0, 0.5])
    o.show(0)
    o.show(0.5)
    o.show(0.51)
    o.show(1)
    expect(seen).toEqual([false, false, true, true])
    w.unmount()
    expect(o.disconnected).toBe(true)
  })

  it('with "once" stops after the first sighting', () => {
    const seen = []
    mountWith((v) => seen.push(v), undefined, { once: true })
    const [o] = FakeObserver.all
    expect(o.options.threshold).toEqual([0, 0.1])
    o.show(0.05)
    o.show(0.2)
    o.show(0.9)
    expect(seen).toEqual([false, true])
    expect(o.disconnected).toBe(true)
  })
})
