import { defineStore } from 'pinia'
import { message } from 'ant-design-vue'
import { callBinding, messageOf, toastError } from '../api/bridge.js'
import { taskPaths } from '../utils/task.js'

export const PAGE_SIZE = 10

const bdRoot = () => ({ filename: '全部文件' })
const hvRoot = () => ({ filename: '全部文件', fileid: '' })

// A Baidu entry of "goBdChangeDirectory" as a page-side file item.
export function bdItem(e) {
  return {
    filename: e.Filename,
    path: e.Path,
    isDir: Boolean(e.Isdir),
    size: e.Size,
    fileid: e.FsID,
    parent: e.Parent,
    md5: e.MD5,
  }
}

// A Hovana file of "goHvFileList" as a page-side file item.
export function hvItem(f) {
  return {
    filename: f.name,
    isDir: f.kind === 'drive#folder',
    size: f.size,
    fileid: f.id,
    parent: f.parent_id,
    md5: f.hash,
  }
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v)

export const usePanStore = defineStore('user', {
  state: () => ({
    hvUser: {},
    bdUser: {},
    bdFileList: [],
    hvFileList: [],
    ingTaskList: [],
    doneTaskList: [],
    tranferLogs: [],
    bdBreadList: [bdRoot()],
    hvBreadList: [hvRoot()],
    hvHasMore: false,
    hvPageToken: '',
    ingTaskPageToken: 0,
    ingTaskHasMore: false,
    ingTaskTotal: 0,
    doneTaskPageToken: 0,
    doneTaskHasMore: false,
    doneTaskTotal: 0,
    taskLogPageToken: 0,
    taskLogHasMore: false,
    proofs: [],
    proofPageToken: 0,
    proofHasMore: false,
  }),

  getters: {
    bdSignedIn: (s) => s.bdUser.uid !== undefined && s.bdUser.uid !== null && Number(s.bdUser.uid) !== 0,
    hvSignedIn: (s) => typeof s.hvUser.sub === 'string' && s.hvUser.sub !== '',
    signedIn() {
      return this.bdSignedIn && this.hvSignedIn
    },
    bdUserName: (s) => s.bdUser.name || String(s.bdUser.uid ?? ''),
    // The transfer destination: the last Hovana breadcrumb entry, the drive's root at the top.
    hvDestId: (s) => (s.hvBreadList.length > 1 ? s.hvBreadList[s.hvBreadList.length - 1].fileid : ''),
    hvDestText: (s) => '/' + s.hvBreadList.map((e) => e.filename).join('/'),
  },

  actions: {
    async bdLogin() {
      await callBinding('goBdLogin')
    },

    async bdWho() {
      const reply = await callBinding('goBdWho')
      this.bdUser = messageOf(reply) || !isObject(reply?.data) ? {} : reply.data
    },

    // goBdLogout is the one binding that rejects on failure; the rejection is shown like any
    // other failure instead of vanishing.
    async bdOut() {
      let reply
      try {
        reply = await callBinding('goBdLogout')
      } catch (err) {
        message.error(String(err?.message ?? err ?? '操作失败'))
        return
      }
      if (messageOf(reply)) {
        toastError(reply)
        return
      }
      this.bdUser = {}
      this.bdFileList = []
    },

    // Lists a Baidu folder: "/", an absolute path ending in "/", or the bare name of a folder of
    // the current one. Returns whether the folder is now on screen.
    async bdList(dir) {
      const reply = await callBinding('goBdChangeDirectory', dir, true)
      if (messageOf(reply)) {
        toastError(reply)
        return false
      }
      let list = []
      if (Array.isArray(reply?.data)) {
        list = reply.data.filter(isObject).map(bdItem)
      } else {
        message.error('暂时无法获取文件列表，请稍后重试')
      }
      this.bdFileList = list
      if (dir === '/') this.bdBreadList = [bdRoot()]
      return true
    },

    async hvLogin() {
      await callBinding('goHvLogin')
      await this.hvWho()
    },

    async hvWho() {
      const reply = await callBinding('goHvWho')
      this.hvUser = messageOf(reply) || !isObject(reply?.data) ? {} : reply.data
    },

    async hvOut() {
      const reply = await callBinding('goHvLogout')
      if (messageOf(reply)) {
        toastError(reply)
        return
      }
      this.hvUser = {}
      this.hvFileList = []
    },

    async hvList({ parent_id, refresh } = {}) {
      const folder = parent_id ? parent_id : this.hvBreadList[this.hvBreadList.length - 1].fileid
      const reply = await callBinding('goHvFileList', {
        parent_id: folder,
        page_token: refresh ? '' : this.hvPageToken,
        limit: PAGE_SIZE,
      })
      const msg = messageOf(reply)
      if (msg) {
        if (msg.includes('captcha_invalid') || msg.includes('unauthenticated')) {
          this.hvUser = {}
          this.hvFileList = []
          await this.hvOut()
          message.error('登录过期，请重新登录')
        } else {
          toastError(reply)
        }
        return
      }
      const data = isObject(reply?.data) ? reply.data : {}
      const items = (Array.isArray(data.files) ? data.files : []).filter(isObject).map(hvItem)
      this.hvFileList = refresh ? items : this.hvFileList.concat(items)
      const token = typeof data.next_page_token === 'string' ? data.next_page_token : ''
      this.hvHasMore = token !== ''
      this.hvPageToken = token
      if (parent_id === '') this.hvBreadList = [hvRoot()]
    },

    async fileTranfer(srcPaths, saveto = '', dstFileId) {
      const reply = await callBinding('goTransfer', srcPaths, saveto, dstFileId)
      if (reply !== null && reply !== undefined && messageOf(reply)) toastError(reply)
      else message.success('操作成功')
      return reply
    },

    async linkTranfer(link, code, dstFileId) {
      const reply = await callBinding('goLinkTransfer', link, code, dstFileId)
      if (messageOf(reply)) toastError(reply)
      else message.success('操作成功')
      return reply
    },

    async listTask(refresh = true, status) {
      const ing = status === 1
      const offset = refresh ? 0 : ing ? this.ingTaskPageToken : this.doneTaskPageToken
      const reply = await callBinding('goListTasks', status, offset, PAGE_SIZE)
      if (messageOf(reply)) return
      const data = isObject(reply?.data) ? reply.data : {}
      const list = Array.isArray(data.list) ? data.list : []
      if (ing) {
        this.ingTaskList = refresh ? list : this.ingTaskList.concat(list)
        this.ingTaskPageToken = data.next_page_token ?? 0
        this.ingTaskHasMore = Boolean(data.more)
        this.ingTaskTotal = data.total ?? 0
      } else {
        this.doneTaskList = refresh ? list : this.doneTaskList.concat(list)
        this.doneTaskPageToken = data.next_page_token ?? 0
        this.doneTaskHasMore = Boolean(data.more)
        this.doneTaskTotal = data.total ?? 0
      }
    },

    async listTransferLog(taskid, status, refresh = true) {
      const offset = refresh ? 0 : this.taskLogPageToken
      const reply = await callBinding('goListTransferFileLog', taskid, status, offset, PAGE_SIZE)
      if (messageOf(reply)) return
      const data = isObject(reply?.data) ? reply.data : {}
      const list = Array.isArray(data.list) ? data.list : []
      this.tranferLogs = refresh ? list : this.tranferLogs.concat(list)
      this.taskLogPageToken = data.next_page_token ?? 0
      this.taskLogHasMore = Boolean(data.more)
    },

    // One page of a task's file proofs in a verdict group (goListProofs).
    async listProofs(taskid, group, refresh = true) {
      const offset = refresh ? 0 : this.proofPageToken
      const reply = await callBinding('goListProofs', taskid, group, offset, PAGE_SIZE)
      if (messageOf(reply)) {
        toastError(reply)
        return
      }
      const data = isObject(reply?.data) ? reply.data : {}
      const list = (Array.isArray(data.list) ? data.list : []).filter(isObject)
      this.proofs = refresh ? list : this.proofs.concat(list)
      this.proofPageToken = data.next_page_token ?? 0
      this.proofHasMore = Boolean(data.more)
    },

    // The task's proof as the program writes it, saved as a download; false when it failed.
    async exportProof(task, save) {
      const reply = await callBinding('goExportProof', task.id)
      if (messageOf(reply)) {
        toastError(reply)
        return false
      }
      const data = isObject(reply?.data) ? reply.data : {}
      if (typeof data.csv !== 'string') {
        message.error('核对清单无法读取')
        return false
      }
      save(typeof data.name === 'string' && data.name !== '' ? data.name : `velmora-proof-${task.id}.csv`, data.csv)
      return true
    },

    // Compares a finished task with the drive again; the row shows the new counts.
    async recheckTask(task) {
      const reply = await callBinding('goRecheckTask', task.id)
      if (messageOf(reply)) {
        toastError(reply)
        return null
      }
      const counts = isObject(reply?.data) ? reply.data : {}
      for (const list of [this.doneTaskList, this.ingTaskList]) {
        const row = list.find((t) => t.id === task.id)
        if (row) row.proof = counts
      }
      return counts
    },

    // The breadcrumb is cut only once the folder is on screen, so it never names a folder
    // other than the one listed.
    async handleBdBread(index, entry) {
      const last = this.bdBreadList[this.bdBreadList.length - 1]
      if (entry?.filename === last.filename) return
      if (index === 0) {
        if (this.bdBreadList.length > 1 && (await this.bdList('/'))) this.bdBreadList = this.bdBreadList.slice(0, 1)
        return
      }
      const path = '/' + this.bdBreadList.slice(1, index + 1).map((e) => e.filename + '/').join('')
      if (await this.bdList(path)) this.bdBreadList = this.bdBreadList.slice(0, index + 1)
    },

    // Lists the folder the Baidu breadcrumb names again.
    async bdReload() {
      if (this.bdBreadList.length <= 1) return this.bdList('/')
      return this.bdList('/' + this.bdBreadList.slice(1).map((e) => e.filename + '/').join(''))
    },

    bdBreadListPush(item) {
      this.bdBreadList.push(item)
    },

    hvBreadListPush(item) {
      this.hvBreadList.push(item)
    },

    async handleHvBread(index, entry) {
      const last = this.hvBreadList[this.hvBreadList.length - 1]
      if (entry?.filename === last.filename) return
      if (index === 0) {
        if (this.hvBreadList.length > 1) {
          this.hvBreadList = [hvRoot()]
          await this.hvList({ parent_id: '', refresh: true })
        }
        return
      }
      this.hvBreadList = this.hvBreadList.slice(0, index + 1)
      await this.hvList({ parent_id: entry.fileid, refresh: true })
    },

    async deleteTask(taskid) {
      return callBinding('goDeleteTask', taskid)
    },

    // Queues a listed task again. A share-link task goes back through its link and code: the
    // program recognises the link and re-runs the stored task, where its saved paths sent as a
    // plain transfer would make a second task. Throws when the task's paths cannot be read.
    async retryTask(task) {
      const dst = task.dst_file_id ?? ''
      if (task.type === 'link' && typeof task.bd_link === 'string' && task.bd_link !== '') {
        return this.linkTranfer(task.bd_link, task.bd_code ?? '', dst)
      }
      return this.fileTranfer(taskPaths(task.src_path), '', dst)
    },

    // A "refresh" event of the program: a sign-in finished or a task was queued.
    async onRefresh(detail) {
      if (!isObject(detail) || detail.biz !== 'login') return
      if (detail.client === 'bd') {
        await this.bdWho()
        await this.bdList('/')
      } else if (detail.client === 'hv') {
        await this.hvWho()
        if (this.hvBreadList.length === 1) await this.hvList({ parent_id: '', refresh: true })
        else await this.hvList({ parent_id: this.hvBreadList[this.hvBreadList.length - 1].fileid, refresh: true })
      }
    },
  },
})
