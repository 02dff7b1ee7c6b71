// In-memory Web Storage for unit tests of code that reads local or session storage.
export class MemoryStorage {
  readonly items = new Map<string, string>();
  failWrites = false;
  get length(): number {
    return this.items.size;
  }
  key(i: number): string | null {
    return [...this.items.keys()][i] ?? null;
  }
  getItem(k: string): string | null {
    return this.items.has(k) ? (this.items.get(k) as string) : null;
  }
  setItem(k: string, v: string): void {
    if (this.failWrites) throw new Error("storage is full");
    this.items.set(k, String(v));
  }
  removeItem(k: string): void {
    if (this.failWrites) throw new Error("storage is read-only");
    this.items.delete(k);
  }
  clear(): void {
    this.items.clear();
  }
}
