import { Modal, message } from 'ant-design-vue'
import { usePanStore } from '../store/pan.js'
import { messageOf, toastError } from '../api/bridge.js'
import { failureText } from './task.js'

function confirm(content, onOk) {
  Modal.confirm({
    title: '温馨提示',
    content,
    okText: '确认',
    cancelText: '取消',
    width: 600,
    onOk,
  })
}

// Asks, then queues the task again; the store shows how the program answered.
export function confirmRetry(task) {
  const store = usePanStore()
  confirm(`确认要重试任务【${task.src_path}】吗？`, async () => {
    try {
      await store.retryTask(task)
    } catch (err) {
      message.error(failureText(err))
    }
  })
}

// Asks, then deletes the task and reloads the first page of the list it was in (1 in
// progress, 2 finished).
export function confirmDelete(task, group) {
  const store = usePanStore()
  confirm(`确认要删除任务【${task.src_path}】吗？`, async () => {
    let reply
    try {
      reply = await store.deleteTask(task.id)
    } catch (err) {
      message.error(failureText(err))
      return
    }
    if (messageOf(reply)) {
      toastError(reply)
      return
    }
    message.success('操作成功')
    await store.listTask(true, group)
  })
}
