// Proof of arrival on the page: what a finished task's row says of its files, and saving the
// task's proof file as a download.

// The verdict groups of the drawer, as the program's goListProofs numbers them.
export const PROOF_GROUPS = [
  { group: 1, key: 'checked', label: '已核对' },
  { group: 2, key: 'uncheckable', label: '无法核对' },
  { group: 3, key: 'mismatch', label: '不一致' },
]

const count = (proof, key) => {
  const n = Number(proof?.[key] ?? 0)
  return Number.isFinite(n) && n > 0 ? Math.trunc(n) : 0
}

// The labels of a task's proof: "已核对 N" always once the task has a proof, the other two only
// when some file is in them. Nothing for a task without one.
export function proofLabels(task) {
  const proof = task?.proof
  if (proof === null || typeof proof !== 'object') return []
  return PROOF_GROUPS.filter((g) => g.key === 'checked' || count(proof, g.key) > 0).map((g) => ({
    key: g.key,
    text: `${g.label} ${count(proof, g.key)}`,
  }))
}

// What one file's verdict reads as.
export function verdictText(verdict) {
  return PROOF_GROUPS.find((g) => g.key === verdict)?.label ?? '未核对'
}

// How a file's MD5 compared with Baidu's.
export function md5CheckText(check) {
  switch (check) {
    case 'matched':
      return 'MD5 一致'
    case 'baidu_wrong':
      return '百度记录的 MD5 有误'
    case 'uncheckable':
      return '百度未提供可用的 MD5'
    default:
      return '未校验 MD5'
  }
}

// Saves `text` as a file named `name` through the browser's download, as UTF-8 CSV.
export function saveAsDownload(name, text, doc = document) {
  const blob = new Blob([text], { type: 'text/csv;charset=utf-8' })
  const url = URL.createObjectURL(blob)
  const a = doc.createElement('a')
  a.href = url
  a.download = name
  a.style.display = 'none'
  doc.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 0)
}
