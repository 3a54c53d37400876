// Copies text to the clipboard and says so; outside a secure page (plain http on a LAN name) the
// older selection copy is used.
import { ElMessage } from 'element-plus'
import 'element-plus/es/components/message/style/css'
import { describeError } from '../api/client'

export async function copyText(text: string, what: string) {
  try {
    if (navigator.clipboard && window.isSecureContext) await navigator.clipboard.writeText(text)
    else {
      const area = document.createElement('textarea')
      area.value = text
      document.body.appendChild(area)
      area.select()
      document.execCommand('copy')
      area.remove()
    }
    ElMessage.success(`已复制${what}`)
  } catch (err) {
    ElMessage.error(`复制失败：${describeError(err)}`)
  }
}
