// What a provider can do with a task from its page: cancel it while it is queued or running,
// delete it once it ended, check the same dataset again, and compare it with an earlier run.
// Each call answers true on success and leaves the server's words in `error` otherwise.
import { ref, type Ref } from 'vue'
import { api, describeError, type TaskComparison } from '../api/client'

export type TaskAction = 'cancel' | 'delete' | 'recheck'

export function useTaskActions(id: Ref<string>) {
  const busy = ref<TaskAction | null>(null)
  const error = ref('')

  async function run<T>(action: TaskAction, call: () => Promise<T>): Promise<T | null> {
    if (busy.value) return null
    busy.value = action
    error.value = ''
    try {
      return await call()
    } catch (err) {
      error.value = describeError(err)
      return null
    } finally {
      busy.value = null
    }
  }

  return {
    busy,
    error,
    cancel: async () => (await run('cancel', () => api.cancelTask(id.value))) !== null,
    remove: async () => (await run('delete', () => api.deleteTask(id.value))) !== null,
    /** The id of the new task, or null. */
    recheck: async () => (await run('recheck', () => api.recheckTask(id.value)))?.task_id ?? null,
  }
}

/** The comparison of a task with an earlier run, loaded on demand. */
export function useCompare(id: Ref<string>) {
  const result = ref<TaskComparison | null>(null)
  const error = ref('')
  const loading = ref(false)
  let sequence = 0

  async function load(base?: string | null) {
    const mine = ++sequence
    loading.value = true
    error.value = ''
    try {
      const answer = await api.compareTasks(id.value, base)
      if (mine === sequence) result.value = answer
    } catch (err) {
      if (mine === sequence) {
        result.value = null
        error.value = describeError(err)
      }
    } finally {
      if (mine === sequence) loading.value = false
    }
  }

  function clear() {
    sequence++
    result.value = null
    error.value = ''
    loading.value = false
  }

  return { result, error, loading, load, clear }
}
