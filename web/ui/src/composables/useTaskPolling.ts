// The state of one task page: the status polled while the task is active (with its timing), the
// detail answer (results, where the task came from, its manifest's figures), the event log and,
// for a successful task, its report. Polling ends when the task ends or the page goes away.
import { computed, onScopeDispose, ref, shallowRef, watch, type Ref } from 'vue'
import {
  api,
  ApiError,
  describeError,
  type FinalReport,
  type TaskDetail,
  type TaskEvent,
  type TaskStatusAnswer,
  type TaskStatusInfo,
  type TaskTiming,
} from '../api/client'
import { isActiveStatus } from '../lib/format'
import { createPoller, type Poller } from '../lib/poller'

export const STATUS_POLL_MS = 500

export function useTaskPolling(id: Ref<string>) {
  const status = shallowRef<TaskStatusInfo | null>(null)
  const timing = shallowRef<TaskTiming | null>(null)
  const detail = shallowRef<TaskDetail | null>(null)
  const report = shallowRef<FinalReport | null>(null)
  const events = shallowRef<TaskEvent[]>([])
  const loadError = ref('')
  const pollError = ref('')
  const reportError = ref('')

  const active = computed(() => isActiveStatus(status.value?.status))
  const finished = computed(() => !!status.value && !active.value)

  let poller: Poller | null = null
  let lastEventsAt = 0
  let lastProgress = -1
  // Answers of an earlier task id (the page was reused for another task) are dropped.
  let generation = 0

  async function refreshEvents(gen = generation) {
    lastEventsAt = Date.now()
    try {
      const list = await api.getTaskEvents(id.value)
      if (gen === generation) events.value = list
    } catch (err) {
      if (gen === generation) pollError.value = describeError(err)
    }
  }

  async function refreshDetail(gen = generation) {
    try {
      const answer = await api.getTaskDetail(id.value)
      if (gen === generation) detail.value = answer
    } catch (err) {
      if (gen === generation) loadError.value = describeError(err)
    }
  }

  async function loadFinished(gen: number) {
    await Promise.all([refreshDetail(gen), refreshEvents(gen)])
    if (gen !== generation || status.value?.status !== 'success') return
    try {
      const r = await api.getReport(id.value)
      if (gen === generation) report.value = r
    } catch (err) {
      if (gen === generation) reportError.value = describeError(err)
    }
  }

  function onStatus(answer: TaskStatusAnswer, gen: number) {
    if (gen !== generation) return
    const previous = status.value
    const next = answer.task
    status.value = next
    timing.value = answer.timing ?? null
    pollError.value = ''
    if (isActiveStatus(next.status)) {
      const changed = previous?.status !== next.status || previous?.current_module?.check_code !== next.current_module?.check_code
      // The event log (the timeline, and the stage when no check is named) is read again when the
      // task changed state or check, and otherwise when its progress moved, at most once a second.
      if (changed || (next.progress !== lastProgress && Date.now() - lastEventsAt >= 1000)) {
        lastProgress = next.progress
        void refreshEvents(gen)
      }
      // The manifest's figures appear once the run has loaded the manifest.
      if (changed && !detail.value?.manifest) void refreshDetail(gen)
    } else {
      void loadFinished(gen)
    }
  }

  async function start() {
    poller?.stop()
    poller = null
    const gen = ++generation
    status.value = null
    timing.value = null
    detail.value = null
    report.value = null
    events.value = []
    loadError.value = ''
    pollError.value = ''
    reportError.value = ''
    lastEventsAt = 0
    lastProgress = -1
    let first: TaskStatusAnswer
    try {
      first = await api.getTaskProgress(id.value)
    } catch (err) {
      if (gen !== generation) return
      loadError.value = err instanceof ApiError && err.status === 404 ? `任务不存在（${err.message}）` : describeError(err)
      return
    }
    if (gen !== generation) return
    onStatus(first, gen)
    if (!isActiveStatus(first.task.status)) return
    poller = createPoller({
      fetch: () => api.getTaskProgress(id.value),
      onData: (answer) => onStatus(answer, gen),
      onError: (err) => gen === generation && (pollError.value = describeError(err)),
      isDone: (answer) => !isActiveStatus(answer.task.status),
      intervalMs: STATUS_POLL_MS,
      afterFreshValue: true,
    })
    poller.start()
  }

  watch(id, start, { immediate: true })
  onScopeDispose(() => {
    generation++
    poller?.stop()
  })

  return { status, timing, detail, report, events, loadError, pollError, reportError, active, finished, reload: start }
}
