// After a demo run: no secret the simulator handed out (Baidu cookies, Hovana tokens, passwords)
// may appear in any file of the run's folder other than the configuration file, the database and
// the sign-in windows' own profiles, nor in the console outputs saved there; the configuration
// file and the database must be readable by their owner only.
//
// Usage: node secrets.mjs <control url> <run folder> <configuration folder>
// Prints the files that hold a secret (never the secret itself); exit status 1 when any does.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'

const [control, runDir, configDir] = process.argv.slice(2)
if (!control || !runDir || !configDir) {
  console.error('usage: secrets.mjs <control url> <run folder> <configuration folder>')
  process.exit(2)
}

const allowed = [
  join(configDir, 'pcs_config.json'),
  join(configDir, 'hv_store.db'),
  join(configDir, 'hv_store.db-wal'),
  join(configDir, 'hv_store.db-shm'),
  join(configDir, 'hv_store.db-journal'),
]
const allowedDirs = [join(configDir, 'bdlogin'), join(configDir, 'hvlogin')]
const isAllowed = (p) => allowed.includes(p) || allowedDirs.some((d) => p === d || p.startsWith(d + '/'))

function* files(dir) {
  let entries = []
  try {
    entries = readdirSync(dir, { withFileTypes: true })
  } catch {
    return
  }
  for (const e of entries) {
    const p = join(dir, e.name)
    if (e.isDirectory()) yield* files(p)
    else if (e.isFile()) yield p
  }
}

const reply = await fetch(`${control}/__sim/secrets`)
if (!reply.ok) {
  console.error(`secrets: the simulator answered HTTP ${reply.status}`)
  process.exit(1)
}
// Short values could match by chance; every secret the simulator hands out is long.
const secrets = [...new Set((await reply.json()).secrets)].filter((s) => typeof s === 'string' && s.length >= 12)

let leaks = 0
let scanned = 0
for (const p of files(runDir)) {
  if (isAllowed(p)) continue
  let body
  try {
    body = readFileSync(p)
  } catch {
    continue // a browser removing its files meanwhile
  }
  scanned++
  const hits = secrets.filter((s) => body.includes(s)).length
  if (hits > 0) {
    leaks++
    console.log(`secrets: ${relative(runDir, p)} holds ${hits} secret value(s)`)
  }
}

let modes = 0
for (const p of [join(configDir, 'pcs_config.json'), join(configDir, 'hv_store.db')]) {
  try {
    const mode = statSync(p).mode & 0o777
    if (mode !== 0o600) {
      modes++
      console.log(`secrets: ${relative(runDir, p)} has mode ${mode.toString(8)}, expected 600`)
    }
  } catch {
    // not written in this run
  }
}

console.log(
  `secrets: ${secrets.length} secret values checked in ${scanned} files` +
    (leaks === 0 ? '; none outside the configuration file, the database and the sign-in profiles' : `; ${leaks} file(s) leak`),
)
process.exit(leaks === 0 && modes === 0 ? 0 : 1)
