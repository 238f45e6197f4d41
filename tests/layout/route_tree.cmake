# Builds a tiny tree with two page folders under ui/routes and expects the layout check
# to pass while each page imports only ui/lib, ui/components and its own files (also from
# a subfolder, through "../"), then to fail, naming the import, for each way a page can
# reach past that: another page's folder in a multi-line import, in a re-export and in a
# dynamic import, and a ui/ folder that is neither lib nor components.
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/src/main.cpp "int main() {}\n")
file(WRITE ${WORK}/ui/lib/format.ts "export const f = 1;\n")
file(WRITE ${WORK}/ui/components/Card.tsx "export const Card = 1;\n")
file(WRITE ${WORK}/ui/app/page.tsx "import Body from '../routes/a/Body';\n")
file(WRITE ${WORK}/ui/routes/a/logic.ts "export const x = 1;\n")
file(WRITE ${WORK}/ui/routes/a/editor/Form.tsx
  "import { x } from '../logic'\nimport { f } from '../../../lib/format'\n")
# No semicolons in the fixture's lines: CMake would read them as list separators.
set(clean_body "import { useState } from 'react'
import { Card } from '../../components/Card'
import { f } from '../../lib/format'
// the import from '../a/logic' named in a comment is no import
const label = 'import from \"../a/logic\"'
")
file(WRITE ${WORK}/ui/routes/a/Body.tsx "import { Form } from './editor/Form'\nexport const y = 1\n")

function(run_check expect_rc)
  execute_process(COMMAND ${PYTHON} ${SCRIPT} ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expect_rc)
    message(FATAL_ERROR "expected ${expect_rc}, got ${rc}:\n${out}${err}")
  endif()
  set(err "${err}" PARENT_SCOPE)
endfunction()

file(WRITE ${WORK}/ui/routes/b/Body.tsx "${clean_body}")
run_check(0)

set(cases
  "import {\n  x,\n  type X,\n} from '../a/logic'|ui/routes/b/Body.tsx imports \"../a/logic\" from another page's folder routes/a/"
  "export { x } from '../a/editor/Form'|ui/routes/b/Body.tsx imports \"../a/editor/Form\" from another page's folder routes/a/"
  "const m = await import('../a/logic')|ui/routes/b/Body.tsx imports \"../a/logic\" from another page's folder routes/a/"
  "import Page from '../../app/page'|ui/routes/b/Body.tsx imports \"../../app/page\": a page's folder imports only from ui/lib, ui/components and itself")
foreach(case IN LISTS cases)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} line)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${case}" ${after} -1 wanted)
  file(WRITE ${WORK}/ui/routes/b/Body.tsx "${clean_body}${line}\n")
  run_check(1)
  string(FIND "${err}" "${wanted}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the import is not named as \"${wanted}\":\n${err}")
  endif()
endforeach()
