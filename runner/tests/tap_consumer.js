// Reads the runner's TAP with node's tap-parser, each program's nested
// "# " block turned into the indented subtest that precedes its result
// line, as a parser of nested kernel test output sees it; prints every
// top-level result with the failures of the subtest filed under it, so
// that a test can compare.
'use strict'
const Parser = require('tap-parser')

const lines = require('fs').readFileSync(0, 'utf8').split('\n')
if (lines[lines.length - 1] === '') lines.pop()
// Nested: a "# " line after the plan that a later top-level result closes.
let lastResult = -1
lines.forEach((l, i) => { if (/^(not )?ok /.test(l)) lastResult = i })
let afterPlan = false
const text = lines.map((l, i) => {
  if (/^1\.\.\d+/.test(l)) afterPlan = true
  if (afterPlan && i < lastResult && l.startsWith('# ')) return '    ' + l.slice(2)
  return l
}).join('\n') + '\n'

const out = []
let child = null
const p = new Parser()
p.on('child', c => {
  const failed = []
  c.on('assert', a => { if (!a.ok && !a.todo && !a.skip) failed.push(a.name) })
  child = failed
})
p.on('assert', a => {
  const state = a.skip ? 'skip' : a.ok ? 'ok' : 'not ok'
  let line = `test ${a.id} ${state} ${a.name}`
  if (a.skip && a.skip !== true) line += ` # SKIP ${a.skip}`
  if (a.diag && a.diag.message) line += ` | ${a.diag.message}`
  if (child && child.length) line += ` | nested failures: ${child.join(', ')}`
  out.push(line)
  child = null
})
p.on('complete', r => {
  out.push(`plan ${r.plan.end} count ${r.count} pass ${r.pass} fail ${r.fail} skip ${r.skip}`)
  console.log(out.join('\n'))
})
p.end(text)
