// Parses a WebVTT file strictly and prints what a player would see, one cue a line:
//   cue <start> <end> <text with tags dropped>
// and every complaint as `error line:col message`. Exit status 1 when there is any error.
// Used by the converter tests, so WebVTT validity is judged by a parser that is not ours.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { WebVTTParser } = require('webvtt-parser');
const entities = require('webvtt-parser/html-entities.json');

const path = process.argv[2];
if (!path) {
  console.error('usage: node check-vtt.mjs FILE.vtt');
  process.exit(2);
}
const tree = new WebVTTParser(entities).parse(readFileSync(path, 'utf8'), 'subtitles');

const textOf = (node) =>
  node.type === 'text' ? node.value : (node.children ?? []).map(textOf).join('');
for (const cue of tree.cues) {
  const text = textOf(cue.tree).replaceAll('\n', '\\n');
  console.log(`cue ${cue.startTime.toFixed(3)} ${cue.endTime.toFixed(3)} ${text}`);
}
for (const e of tree.errors) console.log(`error ${e.line}:${e.col} ${e.message}`);
process.exit(tree.errors.length > 0 ? 1 : 0);
