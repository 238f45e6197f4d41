// Colouring a 390,000-character profile and script, and searching "a" to 10,000 matches,
// against split plus one precompiled pattern per line and a bare indexOf loop.
import { fileURLToPath } from 'node:url';
import { best, inChildren, load, report } from './measure.mjs';

if (inChildren(fileURLToPath(import.meta.url))) process.exit(0);

const { highlightText, findMatches } = await load(process.argv[2], 'highlight.mjs');

function build(size, line) {
  const lines = [];
  let length = 0;
  for (let j = 0; length < size; j++) {
    const text = line(j);
    lines.push(text);
    length += text.length + 1;
  }
  return lines.join('\n').slice(0, size);
}

const yaml = build(390_000, (j) =>
  j < 4
    ? ['# generated profile', 'mixed-port: 7890', 'allow-lan: false', 'proxies:'][j]
    : j < 1200
      ? `  - {name: "node-${j}", type: ss, server: 10.0.${j % 250}.${j % 200}, port: ${1000 + j}, password: 'p#${j}'}`
      : j === 1200
        ? 'rules:'
        : j % 5 === 0
          ? `  # group ${j}: traffic for a.example`
          : j % 5 === 1
            ? `  - AND,((DOMAIN,a${j}.example.com),(NETWORK,UDP)),REJECT`
            : `  - DOMAIN-SUFFIX,site${j}.example.com,PROXY # ${j}`,
);
const script = build(390_000, (j) =>
  j % 4 === 0
    ? `function step${j}(config) { // stage ${j}`
    : j % 4 === 1
      ? `  const name = "group-${j}", count = ${j} * 0x1f; /* note */`
      : j % 4 === 2
        ? `  if (config.rules && typeof config.rules[${j}] === 'string') return await apply(config, \`v${j}\`);`
        : '}',
);

const pattern = /^(\s*)(-\s+)?([^:#\s][^:]*):(?=\s|$)/;
const floor = (text) => () => {
  let hits = 0;
  for (const line of text.split('\n')) if (pattern.exec(line)) hits++;
  return hits;
};

report('code_view_colour_yaml', best(() => highlightText(yaml, 'yaml')), best(floor(yaml)), 8);
report('code_view_colour_script', best(() => highlightText(script, 'javascript')), best(floor(script)), 8);

const bare = () => {
  const out = [];
  for (let at = yaml.indexOf('a'); at >= 0 && out.length < 10_000; at = yaml.indexOf('a', at + 1)) out.push({ start: at, end: at + 1 });
  return out;
};
if (findMatches(yaml, 'a', true).length !== bare().length) throw new Error('the searches disagree');
// A search takes a fraction of a millisecond: each timed round runs ten, so the clock's
// grain and one late tick do not decide the ratio.
const ten = (run) => () => {
  for (let i = 0; i < 10; i++) run();
};
report('code_view_search', best(ten(() => findMatches(yaml, 'a', false)), 40), best(ten(bare), 40), 3);
