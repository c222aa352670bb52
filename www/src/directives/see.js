// v-see="callback" (v-see:50="callback", v-see.once="callback"): tells the callback whether the
// element is in view, judged by its visible fraction against the argument in percent
// (default 10, at most 100). Lists put it on the spinner at their end to load the next page.

export function seeThreshold(arg) {
  let percent = arg === undefined || arg === null || arg === '' ? 10 : Number(arg)
  if (!Number.isFinite(percent) || percent < 0) percent = 10
  percent = Math.min(percent, 100)
  return Math.round(percent / 10) / 10
}

const observers = new WeakMap()

function observe(el, binding) {
  const threshold = seeThreshold(binding.arg)
  const once = Boolean(binding.modifiers?.once)
  const state = { callback: binding.value }
  const observer = new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        const visible = entry.intersectionRatio > threshold
        if (typeof state.callback === 'function') state.callback(visible)
        if (visible && once) {
          observer.disconnect()
          observers.delete(el)
          return
        }
      }
    },
    { threshold: [0, threshold] },
  )
  observer.observe(el)
  observers.set(el, { observer, state })
}

function stop(el) {
  const entry = observers.get(el)
  if (!entry) return
  entry.observer.disconnect()
  observers.delete(el)
}

export const vSee = {
  mounted(el, binding) {
    if (typeof IntersectionObserver !== 'function') return
    observe(el, binding)
  },
  updated(el, binding) {
    const entry = observers.get(el)
    if (entry) entry.state.callback = binding.value
  },
  unmounted(el) {
    stop(el)
  },
}

export default vSee
