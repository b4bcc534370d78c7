// For component tests: drive a select control as a person does, by its trigger and its options.
import { act, fireEvent, screen, within } from "@testing-library/react";

export function chooseOption(trigger: HTMLElement, label: string) {
  act(() => fireEvent.click(trigger));
  const list = document.getElementById(trigger.getAttribute("aria-controls") ?? "");
  if (!list) throw new Error(`the list of ${trigger.getAttribute("aria-label")} did not open`);
  const option = within(list)
    .getAllByRole("option")
    .find((o) => o.querySelector(".dropdown-option-label")?.textContent === label);
  if (!option) throw new Error(`no option ${label} in the list of ${trigger.getAttribute("aria-label")}`);
  act(() => fireEvent.click(option));
}

// The option labels a select control offers, read by opening and closing its list.
export function optionLabels(trigger: HTMLElement): string[] {
  act(() => fireEvent.click(trigger));
  const labels = screen.getAllByRole("option").map((o) => o.querySelector(".dropdown-option-label")?.textContent ?? "");
  act(() => fireEvent.click(trigger));
  return labels;
}
