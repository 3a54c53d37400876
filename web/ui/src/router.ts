import { createRouter, createWebHistory } from 'vue-router'

// Each view is its own chunk, loaded when first visited.
export const router = createRouter({
  history: createWebHistory(),
  routes: [
    { path: '/', redirect: '/new' },
    { path: '/new', name: 'new', component: () => import('./views/NewCheck.vue'), meta: { title: '新建检测' } },
    { path: '/tasks', name: 'tasks', component: () => import('./views/TaskList.vue'), meta: { title: '检测任务' } },
    {
      path: '/tasks/:id',
      name: 'task',
      component: () => import('./views/TaskDetail.vue'),
      props: true,
      meta: { title: '任务详情' },
    },
    { path: '/:rest(.*)*', name: 'missing', component: () => import('./views/NotFound.vue'), meta: { title: '页面不存在' } },
  ],
})

router.afterEach((to) => {
  document.title = `${(to.meta.title as string | undefined) ?? ''} · Corvane`
})
