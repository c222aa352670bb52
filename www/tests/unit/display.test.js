import { describe, expect, it } from 'vitest'
import { displayIcon, displayStatus, fileExtensionMap, folderIcon, formatSize, iconName } from '../../src/utils/display.js'
import { iconUrls } from '../../src/utils/icons.js'

describe('formatSize', () => {
  it.each([
    [1025, '1KB'],
    [0, '0'],
    [1048577, '1M'],
    [1536, '1.5KB'],
    [2048, '2KB'],
    [1024, '1024B'],
    [1, '1B'],
    [4096, '4KB'],
    ['3072', '3KB'], // drive sizes arrive as decimal texts
    [1024 ** 3 + 1, '1G'],
    [1024 ** 4 + 1, '1T'],
    [1024 ** 5 * 3, '3072T'], // no unit above T
    [1536.9, '1.5KB'], // taken as an integer
    ['abc', '0'],
    [null, '0'],
    [undefined, '0'],
    [Number.NaN, '0'],
  ])('formatSize(%j) = %j', (size, text) => {
    expect(formatSize(size)).toBe(text)
  })
})

describe('displayIcon', () => {
  it.each([
    ['Movie.MKV', 'video'],
    ['README', 'other'],
    ['archive.tar.gz', 'rar'],
    ['photo.JPG', 'pic'],
    ['mp4', 'video'], // a name without a point that is itself a known suffix
    ['report.final.PDF', 'pdf'],
    ['notes.txt', 'txt'],
    ['setup.exe', 'exe'],
    ['x.torrent', 'bt'],
    ['slides.pptx', 'ppt'],
    ['sheet.xlsx', 'xls'],
    ['song.flac', 'music'],
    ['page.html', 'web'],
    ['book.epub', 'doc'],
    ['clip.dv-avi', 'video'],
    ['trailing.', 'other'],
    ['.hidden', 'other'],
    ['', 'other'],
    [null, 'other'],
    [undefined, 'other'],
    ['toString', 'other'], // not an inherited object member
    ['x.constructor', 'other'],
  ])('%j shows the %s icon', (name, icon) => {
    expect(iconName(name)).toBe(icon)
    expect(displayIcon(name)).toBe(iconUrls[icon])
  })

  it('has an image for every icon of the table and a distinct folder image', () => {
    for (const icon of new Set(Object.values(fileExtensionMap))) expect(iconUrls[icon]).toBeTruthy()
    expect(folderIcon).toBeTruthy()
    expect(Object.values(iconUrls).filter((u) => u === folderIcon)).toHaveLength(1)
  })

  it('maps each suffix to one icon, all in lower case', () => {
    for (const suffix of Object.keys(fileExtensionMap)) expect(suffix).toBe(suffix.toLowerCase())
    expect(Object.keys(fileExtensionMap)).toContain('3gpp2')
    expect(fileExtensionMap.split).toBe('rar')
    expect(fileExtensionMap.ibooks).toBe('doc')
    expect(fileExtensionMap.iff).toBe('pic')
    expect(fileExtensionMap.vst).toBe('music')
  })
})

describe('displayStatus', () => {
  it.each([
    [1, '下载百度文件成功'],
    [2, '上传Hovana云盘成功'],
    [3, '下载百度文件失败'],
    [4, '上传Hovana云盘失败'],
    [0, '未知'],
    [5, '未知'],
    [-1, '未知'],
    [null, '未知'],
    [undefined, '未知'],
    ['toString', '未知'],
  ])('status %j is %s', (status, text) => {
    expect(displayStatus(status)).toBe(text)
  })
})
