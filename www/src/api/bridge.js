import { message } from 'ant-design-vue'

// Marks the reply made up for a binding the program does not offer (yet); the toast for it is
// shown here once, so the store's own error toasts skip it.
export const MISSING = Symbol('missing binding')

export function missingText(name) {
  return `程序暂不支持此操作（${name}）`
}

// Calls the program's binding `name`. The program injects the bindings as async window functions
// that resolve to the envelope {"message", "data"}; a binding that is not there answers with a
// failure envelope instead of throwing, so every action takes its ordinary failure path.
// A rejected binding promise is passed on to the caller.
export function callBinding(name, ...args) {
  const fn = typeof window !== 'undefined' ? window[name] : undefined
  if (typeof fn !== 'function') {
    const text = missingText(name)
    message.error(text)
    return Promise.resolve({ message: text, data: null, [MISSING]: true })
  }
  return fn(...args)
}

// The envelope's error text; empty when the reply is not an envelope or carries no message.
export function messageOf(reply) {
  if (reply === null || typeof reply !== 'object') return ''
  const m = reply.message
  if (m === undefined || m === null) return ''
  return typeof m === 'string' ? m : String(m)
}

export function toastError(reply) {
  if (reply && reply[MISSING]) return
  message.error(messageOf(reply))
}
