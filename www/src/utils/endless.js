// The callback for the v-see spinner at the end of an endless list. The observer speaks only
// when visibility changes, and the spinner can still be in view after a page arrives (short
// pages, tall windows), so pages are loaded while it stays in view. A load that does not move
// the page token (a failed call) ends the round until the spinner comes into view again.
export function endlessLoader({ more, token, load }) {
  let busy = false
  let visible = false

  async function run() {
    if (busy) return
    busy = true
    try {
      while (visible && more()) {
        const before = token()
        await load()
        if (token() === before) break
      }
    } finally {
      busy = false
    }
  }

  return (inView) => {
    visible = Boolean(inView)
    if (visible) run()
  }
}
