import type { ChildProcess } from 'node:child_process'
export function freePort(): Promise<number>
export function waitForServer(base: string, child: ChildProcess, budgetMs?: number): Promise<void>
