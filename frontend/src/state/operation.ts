// One long operation at a time. The flag is an ordinary variable set before the first await,
// so two operations started in the same moment cannot both pass.

import { text } from "../i18n";

export class OperationGate {
  #label = "";
  #listener: (label: string) => void;

  constructor(listener: (label: string) => void = () => {}) {
    this.#listener = listener;
  }

  get busy(): boolean {
    return this.#label !== "";
  }

  get label(): string {
    return this.#label;
  }

  async run<T>(label: string, work: () => Promise<T>): Promise<T> {
    if (this.#label !== "") throw text("operationInProgress");
    this.#label = label || " ";
    this.#listener(this.#label);
    try {
      return await work();
    } finally {
      this.#label = "";
      this.#listener("");
    }
  }
}
