import { defineStore } from 'pinia'
import { callBinding } from '../api/bridge.js'

export const PLUGIN_REFRESH_MS = 3000

// The script the editor starts with.
export const starterScript = `package main

import "drive/drive"

func main() {
\tdrive.Logf("hello world")
}
`

// The plugin page's state outlives the page, so switching tabs keeps the script, the log and
// its refresh.
export const usePluginStore = defineStore('plugin', {
  state: () => ({
    code: starterScript,
    logs: ['init'],
  }),

  actions: {
    // "goPluginLogs" answers with the log lines, newest first, or null while the log is empty.
    // Anything else (a failure envelope) leaves the list as it is.
    async refreshLogs() {
      const reply = await callBinding('goPluginLogs')
      if (reply === null || reply === undefined) this.logs = []
      else if (Array.isArray(reply)) this.logs = reply.map(String)
    },

    // The script runs in the background; the log shows how far it got.
    async run(code = this.code) {
      await callBinding('goPluginRun', code)
      await this.refreshLogs()
    },

    // Idempotent: the first show of the page starts the one refresh timer of the page's life.
    startRefresh() {
      if (refreshTimer !== null) return
      refreshTimer = setInterval(() => this.refreshLogs(), PLUGIN_REFRESH_MS)
    },

    stopRefresh() {
      if (refreshTimer !== null) clearInterval(refreshTimer)
      refreshTimer = null
    },
  },
})

let refreshTimer = null
