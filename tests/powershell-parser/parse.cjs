// Reads PowerShell text with a grammar of the language, as Windows
// PowerShell would read it before running a line of it. Given on standard
// input {"texts": [...], "types": [...]}, writes for each text the places
// where it cannot be read, and every node of the types asked for, with its
// text and the name of the function it stands in.
"use strict";
const { Parser, Language } = require("web-tree-sitter");

function read(stream) {
  return new Promise((resolve) => {
    const chunks = [];
    stream.on("data", (chunk) => chunks.push(chunk));
    stream.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
  });
}

function functionOf(node) {
  for (let up = node.parent; up; up = up.parent) {
    if (up.type === "function_statement") {
      const name = up.children.find((child) => child.type === "function_name");
      return name ? name.text : null;
    }
  }
  return null;
}

function walk(node, types, found) {
  if (node.isError || node.isMissing) {
    found.errors.push({
      line: node.startPosition.row + 1,
      column: node.startPosition.column + 1,
      what: node.isMissing ? "missing " + node.type : "cannot read",
      text: node.text.slice(0, 80),
    });
  }
  if (types.includes(node.type)) {
    found.nodes.push({
      type: node.type,
      text: node.text,
      function: functionOf(node),
      starts: node.startIndex,
    });
  }
  for (const child of node.children) walk(child, types, found);
}

(async () => {
  const asked = JSON.parse(await read(process.stdin));
  await Parser.init();
  const grammar = require.resolve("tree-sitter-powershell/tree-sitter-powershell.wasm");
  const parser = new Parser();
  parser.setLanguage(await Language.load(grammar));
  const answers = asked.texts.map((text) => {
    const found = { errors: [], nodes: [] };
    walk(parser.parse(text).rootNode, asked.types, found);
    return found;
  });
  process.stdout.write(JSON.stringify(answers));
})();
