// Builds the console for the daemon: installs the locked packages when they
// changed, runs the Vite build into --out, stores each text file of it also
// compressed beside it ("x.js.br", "x.js.gz": the daemon sends the form a
// browser accepts), and writes --asm, an assembler file
// that embeds every file of the tree with .incbin and lists them in the table
//   struct { const char* name; size_t name_size; const char* data; size_t data_size; }
//   orvel_console_files[orvel_console_file_count];
// CMake runs it; it needs only Node.js and npm. With --deps alone it only
// installs the packages (the test command runs it before the tests).
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, extname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');

function option(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) {
    console.error(`console build: missing ${name} <path>`);
    process.exit(2);
  }
  return resolve(process.argv[i + 1]);
}

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.error) {
    console.error(`console build: ${command}: ${result.error.message}`);
    process.exit(1);
  }
  if (result.status !== 0) {
    console.error(`console build: ${command} ${args.join(' ')} exited with ${result.status}`);
    process.exit(1);
  }
}

// npm ci only when the lock file differs from the one last installed, so that
// several build folders share one node_modules without reinstalling it.
function installPackages() {
  const lock = createHash('sha256').update(readFileSync(join(root, 'package-lock.json'))).digest('hex');
  const stamp = join(root, 'node_modules', '.orvel-lock-sha256');
  if (existsSync(stamp) && readFileSync(stamp, 'utf8') === lock) return;
  run('npm', ['ci', '--no-audit', '--no-fund', '--loglevel=error']);
  writeFileSync(stamp, lock);
}

function listFiles(folder) {
  const files = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) files.push(...listFiles(path));
    else if (entry.isFile()) files.push(path);
  }
  return files;
}

// The text files worth compressing; fonts and images are compressed already.
const textTypes = new Set(['.html', '.js', '.mjs', '.css', '.svg', '.json', '.txt', '.map', '.webmanifest']);

// Writes "x.br" (brotli, best quality) and "x.gz" (gzip, best level) beside
// every text file x of the tree, each only when smaller than x.
function compressTree(out) {
  for (const path of listFiles(out)) {
    if (!textTypes.has(extname(path))) continue;
    const data = readFileSync(path);
    const forms = {
      '.br': brotliCompressSync(data, {
        params: {
          [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
          [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
          [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
        },
      }),
      '.gz': gzipSync(data, { level: 9 }),
    };
    for (const [suffix, packed] of Object.entries(forms)) {
      if (packed.length < data.length) writeFileSync(path + suffix, packed);
    }
  }
}

const quote = (text) => `"${text.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;

function assembler(out) {
  const files = listFiles(out)
    .map((path) => ({ path, name: relative(out, path).split(sep).join('/') }))
    .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  const lines = ['/* Written by internal/console/scripts/build.mjs: the console tree, embedded. */', '\t.section .rodata'];
  files.forEach(({ path, name }, i) => {
    lines.push(`.Lname${i}:`, `\t.ascii ${quote(name)}`, `.Ldata${i}:`, `\t.incbin ${quote(path)}`, `.Lend${i}:`);
  });
  lines.push('\t.section .data.rel.ro', '\t.balign 8', '\t.globl orvel_console_files', 'orvel_console_files:');
  files.forEach(({ name }, i) => {
    lines.push(`\t.quad .Lname${i}, ${Buffer.byteLength(name)}, .Ldata${i}, .Lend${i} - .Ldata${i}`);
  });
  lines.push(
    '\t.section .rodata',
    '\t.balign 8',
    '\t.globl orvel_console_file_count',
    'orvel_console_file_count:',
    `\t.quad ${files.length}`,
    '\t.section .note.GNU-stack,"",@progbits',
    '',
  );
  return lines.join('\n');
}

if (process.argv.includes('--deps')) {
  installPackages();
  process.exit(0);
}
const out = option('--out');
const asm = option('--asm');
installPackages();
run(process.execPath, [join(root, 'node_modules', 'vite', 'bin', 'vite.js'), 'build', '--logLevel', 'warn', '--outDir', out, '--emptyOutDir']);
if (!existsSync(join(out, 'index.html'))) {
  console.error(`console build: ${out} holds no index.html`);
  process.exit(1);
}
compressTree(out);
mkdirSync(dirname(asm), { recursive: true });
writeFileSync(asm, assembler(out));
