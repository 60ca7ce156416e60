// An in-memory credential file store with per-operation failure injection.
import type { SecureFileStore } from "../../services/credential-stores";

export class MemoryFileStore implements SecureFileStore {
  readonly files = new Map<string, string>();
  available = true;
  /** "op:name" entries that fail once each, e.g. "delete:pending" or "write:tokens". */
  readonly failures = new Set<string>();
  readonly log: string[] = [];

  private check(op: string, name: string): void {
    this.log.push(`${op}:${name}`);
    if (this.failures.delete(`${op}:${name}`)) throw "CREDENTIAL_WRITE_FAILED";
  }
  async isAvailable() {
    return this.available;
  }
  async read(name: string) {
    this.check("read", name);
    return this.files.get(name) ?? null;
  }
  async write(name: string, secret: string) {
    this.check("write", name);
    this.files.set(name, secret);
  }
  async delete(name: string) {
    this.check("delete", name);
    this.files.delete(name);
  }
}
