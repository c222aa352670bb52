import { iconUrls } from './icons.js'

const iconGroups = {
  exe: 'apk exe ipa ipsw iso',
  bt: 'bt torrent',
  txt: 'txt',
  pdf: 'pdf',
  ppt: 'ppt pptx',
  xls: 'xls xlsx',
  video:
    'avi flv mkv mov mp4 mpg rm rmvb wmv xv hvmv 3gp 3gp2 3gpp 3gpp2 3mm 3p2 60d 787 aaf aep aepx aet aetx ajp ale amv amx arf asf ass asx avb avd avp avs axm bdm bdmv bik bix bmk bnp box bs4 bsf byu camproj camrec clpi cmmp cmmtpl cmproj cmrec cpi cst cvc d2v d3v dat dav dce dck ddat dif dir divx dlx dmb dmsm dmsm3d dmss dnc dpg dream dsy dv dv-avi dv4 dvdmedia dvr-ms dvx dxr dzm dzp dzt edl evo eye f4p f4v fbr fbz fcp flc flh fli flx gfp gl grasp gts gvi gvp hdmov hkm ifo imovieproj imovieproject iva ivf ivr ivs izz izzy jts jtv k3g lrec lsf lsx m15 m1pg m1v m21 m2a m2p m2t m2ts m2v m4e m4u m4v m75 meta mgv mj2 mjp mjpg mmv mnv mod modd moff moi moov movie mp21 mp2v mp4v mpe mpeg mpeg4 mpf mpg2 mpgindex mpl mpls mpsub mpv mpv2 mqv msdvd msh mswmm mts mtv mvb mvc mvd mve mvp mvy mxf mys ncor nsv nuv nvc ogm ogv ogx osp par pds pgi piv pjs playlist pmf pns ppj prel pro prproj prtl psb psh pssd pva pvr pxv qt qtch qtl qtm qtz r3d rcproject rdb rec rmd rmp rms roq rts rum rv sbk sbt scc scm scn screenflow sec seq sfd sfvidcap smi smil smk sml smv spl srt ssa ssm stl str stx sub svi swf swi swt tda3mt tivo tix tod tp tp0 tpd tpr trp ts tts tvs vc1 vcpf vcr vcv vdo vdr veg vem vf vfw vfz vgz vid viewlet viv vivo vlab vob vp3 vp6 vp7 vpj vro vs4 vse vsp w32 wcp webm wlmp wm wmd wmmp wmx wp3 wpl wtv wvx xfl xvid yuv zm1 zm2 zm3 zmv',
  music:
    'aiff cue m3u au cdda wav flac tak mp3 aac wma m4a mid mka mp2 mpa mpc ape ofr ogg ra wv tta ac3 dts nsf s3m xm it vst',
  pic: 'psd tga gif jpeg jpg jp2 bmp ico pcx png pbm pgm ppm pnm pgf arw cr2 crw dcr dng erf kdc mef mos mrw nef nrw orf pef ptx raf raw rw2 srf srw x3f ras tiff tif wbmp ilbm lbm iff',
  web: 'html htm shtml xhtml web',
  doc: 'hlp inf rtf tex ltx doc docx wps odf docm dot dotm dotx email rp pps et ett xlt dbf prn csv mht mhtml xml wpt dps dpt pot ppsx epub mobi lit wdl ceb abm pdg umb ibooks',
  rar: 'zip zipx rar 7z isz cab arj ace alz uue tar gz gzip tgz tpz bzip2 bz2 bz tbz tbz2 xz txz lzh lha zt az xpi jar wim swm rpm xar deb dmg hfs cpio lzma lzma86 split',
}

// Lower-case file suffix -> icon name.
export const fileExtensionMap = Object.freeze(
  Object.fromEntries(
    Object.entries(iconGroups).flatMap(([icon, suffixes]) => suffixes.split(' ').map((s) => [s, icon])),
  ),
)

// The icon name for a file name: the suffix after the last "." (the whole name without one).
export function iconName(name) {
  try {
    if (!name) return 'other'
    const text = String(name)
    const suffix = text.slice(text.lastIndexOf('.') + 1).toLowerCase()
    return Object.hasOwn(fileExtensionMap, suffix) ? fileExtensionMap[suffix] : 'other'
  } catch {
    return 'other'
  }
}

// The icon image for a file name.
export function displayIcon(name) {
  return iconUrls[iconName(name)]
}

export const folderIcon = iconUrls.folder

const sizeUnits = ['B', 'KB', 'M', 'G', 'T']

export function formatSize(size) {
  const n = typeof size === 'number' ? Math.trunc(size) : Number.parseInt(size, 10)
  if (!n) return '0'
  let value = n
  let unit = 0
  while (value > 1024 && unit < sizeUnits.length - 1) {
    value /= 1024
    unit++
  }
  return value.toFixed(1).replace(/\.0$/, '') + sizeUnits[unit]
}

const statusTexts = {
  1: '下载百度文件成功',
  2: '上传Hovana云盘成功',
  3: '下载百度文件失败',
  4: '上传Hovana云盘失败',
}

// The text of a transfer-record status.
export function displayStatus(status) {
  return Object.hasOwn(statusTexts, status) ? statusTexts[status] : '未知'
}
