import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'

// Element Plus components are resolved per use, each with its own stylesheet, so a view pulls in
// only what it shows. Views are loaded on demand by the router.
export default defineConfig({
  base: '/',
  plugins: [
    vue(),
    Components({
      resolvers: [ElementPlusResolver({ importStyle: 'css' })],
      dts: 'src/components.d.ts',
    }),
  ],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    chunkSizeWarningLimit: 700,
  },
  server: {
    // `npm run dev` forwards API calls to a running `corvane serve`; the Host and Origin headers are
    // rewritten so the server's loopback guard accepts them.
    proxy: {
      '/api': { target: 'http://127.0.0.1:18000', changeOrigin: true, headers: { Origin: 'http://127.0.0.1:18000' } },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.ts'],
  },
})
