import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import Antd, { message } from 'ant-design-vue'
import FileList from '../../src/components/FileList.vue'

const items = [
  { filename: 'dir', path: '/dir', isDir: true, size: 0, fileid: 1 },
  { filename: 'a.txt', path: '/a.txt', isDir: false, size: 1024, fileid: 2 },
  { filename: 'b.mkv', path: '/b.mkv', isDir: false, size: 3072, fileid: 3 },
]

function mountList(props = {}) {
  return mount(FileList, {
    props: { listItems: items, showIcon: true, ...props },
    global: { plugins: [Antd] },
  })
}

const rowBox = (w, i) => w.findAll('[data-test=file-item] input[type=checkbox]')[i]
const allBox = (w) => w.find('[data-test=check-all] input[type=checkbox]')
const barText = (w) => w.find('[data-test=bar-text]').text()

let errors
beforeEach(() => {
  errors = vi.spyOn(message, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('FileList selection', () => {
  it('counts the selection and ticks select-all exactly when every item is chosen', async () => {
    const w = mountList()
    expect(barText(w)).toBe('文件名')
    await rowBox(w, 2).setValue(true)
    await rowBox(w, 1).setValue(true)
    expect(barText(w)).toBe('已选择2个文件/文件夹')
    expect(allBox(w).element.checked).toBe(false)
    await rowBox(w, 0).setValue(true)
    expect(allBox(w).element.checked).toBe(true)
    await rowBox(w, 1).setValue(false)
    expect(allBox(w).element.checked).toBe(false)
    expect(barText(w)).toBe('已选择2个文件/文件夹')
  })

  it('transfers the selection in the order it was chosen', async () => {
    const w = mountList()
    await rowBox(w, 2).setValue(true)
    await rowBox(w, 0).setValue(true)
    await w.find('[data-test=transfer-selected]').trigger('click')
    expect(w.emitted('transfer')).toEqual([[[items[2], items[0]]]])
  })

  it('select-all on and off', async () => {
    const w = mountList()
    await rowBox(w, 1).setValue(true)
    await allBox(w).setValue(true)
    expect(barText(w)).toBe('已选择3个文件/文件夹')
    await w.find('[data-test=transfer-selected]').trigger('click')
    expect(w.emitted('transfer')[0][0].map((i) => i.fileid)).toEqual([2, 1, 3])
    await allBox(w).setValue(false)
    expect(barText(w)).toBe('文件名')
  })

  it('"迁移所选" without a selection shows the error toast', async () => {
    const w = mountList()
    await w.find('[data-test=transfer-selected]').trigger('click')
    expect(errors).toHaveBeenCalledWith('请选择文件/文件夹')
    expect(w.emitted('transfer')).toBeUndefined()
  })

  it('drops ids no longer in the list', async () => {
    const w = mountList()
    await rowBox(w, 1).setValue(true)
    await rowBox(w, 2).setValue(true)
    await w.setProps({ listItems: [items[0], items[2]] })
    expect(barText(w)).toBe('已选择1个文件/文件夹')
    await w.find('[data-test=transfer-selected]').trigger('click')
    expect(w.emitted('transfer')).toEqual([[[items[2]]]])
  })

  it('"迁移" on a row transfers that item alone', async () => {
    const w = mountList()
    await rowBox(w, 2).setValue(true)
    await w.findAll('[data-test=item-transfer]')[1].trigger('click')
    expect(w.emitted('transfer')).toEqual([[[items[1]]]])
  })

  it('without check boxes or actions nothing of them is drawn', () => {
    const w = mountList({ checkable: false, showIcon: false, showText: false })
    expect(w.findAll('input[type=checkbox]')).toHaveLength(0)
    expect(w.find('[data-test=transfer-selected]').exists()).toBe(false)
    expect(w.findAll('[data-test=item-transfer]')).toHaveLength(0)
    expect(w.find('[data-test=bar-text]').exists()).toBe(false)
  })
})

describe('FileList view', () => {
  it('a click on a name clears the selection; clicks within 350 ms are ignored', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    const w = mountList()
    await rowBox(w, 1).setValue(true)
    await rowBox(w, 2).setValue(true)
    const name = () => w.findAll('[data-test=file-name]')[0]
    await name().trigger('click')
    expect(barText(w)).toBe('文件名')
    vi.advanceTimersByTime(349)
    await name().trigger('click')
    expect(w.emitted('view')).toHaveLength(1)
    vi.advanceTimersByTime(1)
    await w.findAll('[data-test=file-name]')[1].trigger('click')
    expect(w.emitted('view')).toEqual([[items[0]], [items[1]]])
    // After clearing, "迁移所选" has nothing to move.
    await w.find('[data-test=transfer-selected]').trigger('click')
    expect(errors).toHaveBeenCalledWith('请选择文件/文件夹')
  })

  it('shows sizes for files only', () => {
    const w = mountList()
    expect(w.findAll('[data-test=file-size]').map((e) => e.text())).toEqual(['1024B', '3KB'])
  })
})
