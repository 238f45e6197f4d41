// Rewrites an override script so that it keeps its own limits: every run of a loop
// counts its iterations, and every call of an ordinary function counts the nesting
// depth. Runs inside JavaScriptCore after acorn (globalThis.acorn) has been loaded;
// the host calls __quorviInstrument(source, loopLimit, depthLimit) and evaluates the
// text it returns. The guard object and the depth counter are declared by the host's
// prelude (__quorvi_guard, __quorvi_depth).
//
// The rewrite copies the source text and only inserts text around nodes, so every
// statement keeps its place and meaning:
//   loop        ->  {let C=0; LABELS: loop {if (++C > LOOP) trip(); BODY}}
//   function    ->  function (...) {DIRECTIVES if (++D > DEPTH) trip(); try {BODY} finally {D--}}
//   x => expr   ->  x => {if (++D > DEPTH) trip(); try {return expr;} finally {D--}}
// Generator and async functions keep their bodies (their frames outlive a call), so
// only their loops are counted.
(function (global) {
  "use strict";

  const LOOPS = new Set(["ForStatement", "ForInStatement", "ForOfStatement", "WhileStatement", "DoWhileStatement"]);
  const FUNCTIONS = new Set(["FunctionDeclaration", "FunctionExpression", "ArrowFunctionExpression"]);
  const SKIPPED_KEYS = new Set(["type", "start", "end", "loc", "range"]);

  function isNode(value) {
    return value !== null && typeof value === "object" && typeof value.type === "string" &&
      typeof value.start === "number" && typeof value.end === "number";
  }

  function children(node) {
    const out = [];
    for (const key of Object.keys(node)) {
      if (SKIPPED_KEYS.has(key)) continue;
      const value = node[key];
      if (Array.isArray(value)) {
        for (const item of value) if (isNode(item)) out.push(item);
      } else if (isNode(value)) {
        out.push(value);
      }
    }
    // Ties (a shorthand property's key and value) keep the wider node first; the
    // narrower one then starts before the cursor and is skipped.
    out.sort((a, b) => a.start - b.start || b.end - a.end);
    return out;
  }

  function instrument(source, loopLimit, depthLimit) {
    const ast = global.acorn.parse(source, {
      ecmaVersion: "latest",
      sourceType: "script",
      preserveParens: true,
      allowHashBang: false,
      allowReturnOutsideFunction: false,
      allowAwaitOutsideFunction: false,
    });
    let nextLoop = 0;
    const counters = new Map();  // loop node -> counter name
    const loopCheck = (name) => "if (++" + name + " > " + loopLimit + ") __quorvi_guard.trip(\"loop\");";
    const entryCheck = "if (++__quorvi_depth > " + depthLimit + ") __quorvi_guard.trip(\"depth\");";
    const exit = "\n} finally { __quorvi_depth--; }}";

    // The source of `node` with its children rewritten; `replaced` maps a child to
    // the text that stands in its place.
    function emitChildren(node, replaced) {
      let out = "";
      let cursor = node.start;
      for (const child of children(node)) {
        if (child.start < cursor) continue;
        out += source.slice(cursor, child.start);
        out += replaced && replaced.has(child)
          ? replaced.get(child)
          : emit(child, node.type === "LabeledStatement" && child === node.body);
        cursor = child.end;
      }
      return out + source.slice(cursor, node.end);
    }

    function wrapWithCounter(name, text) {
      return "{let " + name + " = 0; " + text + "\n}";
    }

    function emitLoop(node, underLabel) {
      const name = "__quorvi_loop" + (++nextLoop);
      counters.set(node, name);
      const body = emit(node.body, false);
      const guarded = node.body.type === "BlockStatement"
        ? "{" + loopCheck(name) + " " + body.slice(1)
        : "{" + loopCheck(name) + " " + body + "\n}";
      const text = emitChildren(node, new Map([[node.body, guarded]]));
      return underLabel ? text : wrapWithCounter(name, text);
    }

    function emitLabeled(node, underLabel) {
      const text = emitChildren(node);
      if (underLabel) return text;
      let inner = node.body;
      while (inner.type === "LabeledStatement") inner = inner.body;
      return counters.has(inner) ? wrapWithCounter(counters.get(inner), text) : text;
    }

    function emitFunction(node) {
      if (node.generator || node.async) return emitChildren(node);
      const body = emit(node.body, false);
      let guarded;
      if (node.body.type === "BlockStatement") {
        // Directives ("use strict") stay first; nothing inside them is rewritten, so
        // their length in the emitted text is their length in the source.
        let prologue = 1;
        for (const statement of node.body.body) {
          if (typeof statement.directive !== "string") break;
          prologue = statement.end - node.body.start;
        }
        guarded = body.slice(0, prologue) + " " + entryCheck + " try {" + body.slice(prologue, -1) + exit;
      } else {
        guarded = "{" + entryCheck + " try { return " + body + ";" + exit;
      }
      return emitChildren(node, new Map([[node.body, guarded]]));
    }

    function emit(node, underLabel) {
      if (LOOPS.has(node.type)) return emitLoop(node, underLabel);
      if (node.type === "LabeledStatement") return emitLabeled(node, underLabel);
      if (FUNCTIONS.has(node.type)) return emitFunction(node);
      return emitChildren(node);
    }

    return emit(ast, false);
  }

  global.__quorviInstrument = instrument;
})(globalThis);
