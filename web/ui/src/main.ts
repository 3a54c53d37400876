import { createApp } from 'vue'
import { ElMessage } from 'element-plus'
import 'element-plus/es/components/message/style/css'
import App from './App.vue'
import { router } from './router'
import { describeError } from './api/client'
import './style.css'

const app = createApp(App)
app.use(router)

// Nothing fails silently: an error a view did not catch is still shown in words.
app.config.errorHandler = (err) => {
  ElMessage.error({ message: describeError(err), duration: 6000 })
}
window.addEventListener('unhandledrejection', (event) => {
  event.preventDefault()
  ElMessage.error({ message: describeError(event.reason), duration: 6000 })
})

app.mount('#app')
