// Reading ahead: while the person types, and right after a reply, the model kept loaded reads the
// prompt that Send would send now, so that after Send only the rest is read.

export const READ_AHEAD_PAUSE_MS = 500;

export interface ReadAheadHooks {
  // Sends the read-ahead of this prompt; its failure changes nothing for the person.
  send(prompt: string): Promise<unknown>;
  // The prompt Send would send with this text in the field.
  prompt(typed: string): string;
  // A reply is being written: no read-ahead then, it would only delay the reply.
  busy(): boolean;
  // A model is chosen and may stay loaded.
  enabled(): boolean;
}

export class ReadAhead {
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly hooks: ReadAheadHooks,
    private readonly pauseMs = READ_AHEAD_PAUSE_MS,
  ) {}

  // The field changed: read ahead once the typing pauses.
  typed(text: string): void {
    this.cancel();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.now(text);
    }, this.pauseMs);
  }

  // Reads ahead at once (the app opened, a reply came), unless a reply is being written.
  now(text: string): void {
    this.cancel();
    if (this.hooks.busy() || !this.hooks.enabled()) return;
    this.hooks.send(this.hooks.prompt(text)).catch(() => {});
  }

  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
