// The desktop on its line host: starts the built quillmox with QUILLMOX_DESKTOP_HOST=stdio and
// temporary configuration directories, and offers `invoke` (a promise of the reply, rejected with
// the error text) and the events and host lines it writes.
import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import readline from 'node:readline';
import { programs, tempDir, waitUntil } from './harness.mjs';

export class Desktop extends EventEmitter {
  // program: another path of the executable (a link or copy), for tests of its own path.
  static start({ env = {}, args = [], program = programs.quillmox } = {}) {
    return new Desktop(env, args, program);
  }

  constructor(env, args, program) {
    super();
    const home = tempDir('quillmox-desktop-');
    this.home = home;
    this.events = []; // {event, payload} in arrival order
    this.hostLines = []; // {host: OP, ...}
    this.hostErrors = [];
    this.stderr = '';
    this.nextCall = 1;
    this.pending = new Map();
    this.child = spawn(program, args, {
      env: {
        ...process.env,
        HOME: home,
        XDG_CONFIG_HOME: `${home}/config`,
        XDG_DATA_HOME: `${home}/data`,
        XDG_CACHE_HOME: `${home}/cache`,
        QUILLMOX_DESKTOP_HOST: 'stdio',
        ...env,
      },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
    });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => resolve({ code, signal }));
    });
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => this.#onLine(line));
  }

  #onLine(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      this.emit('garbage', line);
      return;
    }
    if ('reply' in message) {
      const waiter = this.pending.get(message.reply);
      this.pending.delete(message.reply);
      if (!waiter) return;
      if ('ok' in message) waiter.resolve(message.ok);
      else waiter.reject(new Error(message.err));
    } else if ('event' in message) {
      this.events.push(message);
      this.emit('event', message);
    } else if ('host' in message) {
      this.hostLines.push(message);
      this.emit('host', message);
    } else if ('host_error' in message) {
      this.hostErrors.push(message.host_error);
      this.emit('host_error', message.host_error);
    }
  }

  // A page call with a JSON body, or with raw bytes when `bytes` is given.
  invoke(cmd, args = {}, { bytes } = {}) {
    const call = this.nextCall++;
    const line = bytes ? { call, cmd, bytes: [...bytes] } : { call, cmd, args };
    return new Promise((resolve, reject) => {
      this.pending.set(call, { resolve, reject });
      this.child.stdin.write(`${JSON.stringify(line)}\n`);
    });
  }

  // The first event named `name` whose payload satisfies `match`, waiting for it if need be.
  waitEvent(name, match = () => true, { timeoutMs = 20000 } = {}) {
    const found = this.events.find((e) => e.event === name && match(e.payload));
    if (found) return Promise.resolve(found.payload);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.off('event', onEvent);
        reject(new Error(`timed out after ${timeoutMs} ms waiting for ${name}`));
      }, timeoutMs);
      const onEvent = (e) => {
        if (e.event !== name || !match(e.payload)) return;
        clearTimeout(timer);
        this.off('event', onEvent);
        resolve(e.payload);
      };
      this.on('event', onEvent);
    });
  }

  // A session's output so far, as text.
  outputOf(id) {
    const bytes = this.events
      .filter((e) => e.event === 'session://output' && e.payload.id === id)
      .flatMap((e) => e.payload.data);
    return Buffer.from(bytes).toString('utf8');
  }

  // Resolves once the session's output holds `text`.
  waitOutput(id, text, { timeoutMs = 20000 } = {}) {
    return waitUntil(() => this.outputOf(id).includes(text), {
      timeoutMs,
      what: `${JSON.stringify(text)} from ${id}`,
    });
  }

  // Writes a raw input line (for lines the host cannot read).
  sendLine(text) {
    this.child.stdin.write(`${text}\n`);
  }

  // The next host_error line.
  nextHostError() {
    return new Promise((resolve) => this.once('host_error', resolve));
  }

  // Ends the input, as the last window closing, and resolves with the exit.
  async close() {
    this.child.stdin.end();
    return this.exited;
  }

  kill() {
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
  }
}
