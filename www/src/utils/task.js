// Display helpers for task and transfer-record rows.

const pad = (n, width = 2) => String(n).padStart(width, '0')

// An RFC 3339 time of the program as local "YYYY-MM-DD HH:mm:ss"; text that is not a time is
// shown as it came.
export function formatTime(value) {
  if (value === undefined || value === null || value === '') return ''
  const d = new Date(value)
  if (Number.isNaN(d.getTime())) return String(value)
  return (
    `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
  )
}

// The source paths of a task: its "src_path" is the JSON list of paths, and a text that is not
// bracketed is one path. Throws when a bracketed text is not a list of paths.
export function taskPaths(srcPath) {
  const text = typeof srcPath === 'string' ? srcPath : String(srcPath ?? '')
  if (!(text.startsWith('[') && text.endsWith(']'))) return [text]
  const paths = JSON.parse(text)
  if (!Array.isArray(paths) || !paths.every((p) => typeof p === 'string')) {
    throw new Error('任务路径无法识别：' + text)
  }
  return paths
}

// Retry and delete stay offered until every file of the task is uploaded; a task that counted
// no file at all keeps them too.
export function unfinished(task) {
  const up = Number(task?.up_suc_file_count ?? 0)
  const total = Number(task?.total_file_count ?? 0)
  return up !== total || up === 0
}

// The text to show for a rejected call or a thrown error.
export function failureText(err) {
  if (typeof err === 'string' && err !== '') return err
  if (err && typeof err.message === 'string' && err.message !== '') return err.message
  return '操作失败'
}

// Why a task ended as it did, or '' when it says nothing: the program writes one space where a
// reason no longer holds.
export function reasonOf(task) {
  const reason = task?.reason
  return typeof reason === 'string' ? reason.trim() : ''
}
