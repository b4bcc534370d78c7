// The question field of the study dialogs: its text, error and invalid mark in one hook, the
// refusal of a text over the size limit on the field itself, and the field as it is drawn.

import { useId, useLayoutEffect, useRef, useState, type FormEvent, type RefObject } from "react";
import { useLanguage } from "../../i18n";

export const QUESTION_LIMIT_BYTES = 262_144;

export function utf8Length(value: string): number {
  return new TextEncoder().encode(value).length;
}

// A modal dialog focuses its first focusable element when it opens unless one carries the
// autofocus attribute, which React's autoFocus does not set; the mark goes on before it opens.
export function useDialogFocus<T extends HTMLElement>(focus: boolean) {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    if (focus) ref.current?.setAttribute("autofocus", "");
    else ref.current?.removeAttribute("autofocus");
  }, [focus]);
  return ref;
}

export interface QuestionFieldState {
  text: string;
  error: string;
  invalid: boolean;
  ref: RefObject<HTMLTextAreaElement | null>;
  // Typing replaces the text and takes back the last error and the invalid mark.
  change: (text: string) => void;
  setError: (error: string) => void;
  // The start of a submit: the form's own submission stopped; false when the dialog holds it
  // back (`blocked`) or the text is over the limit, refused on the field (its message shown, the
  // field marked invalid and focused, nothing sent); otherwise the last error cleared.
  accept: (e: FormEvent, blocked?: boolean) => boolean;
}

export function useQuestionField(): QuestionFieldState {
  const { t } = useLanguage();
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  const [invalid, setInvalid] = useState(false);
  const ref = useRef<HTMLTextAreaElement | null>(null);
  const change = (value: string) => {
    setText(value);
    setError("");
    setInvalid(false);
  };
  const accept = (e: FormEvent, blocked = false) => {
    e.preventDefault();
    if (blocked) return false;
    if (utf8Length(text) > QUESTION_LIMIT_BYTES) {
      setError(t("messageTooLong"));
      setInvalid(true);
      ref.current?.focus();
      return false;
    }
    setError("");
    return true;
  };
  return { text, error, invalid, ref, change, setError, accept };
}

export function QuestionField({
  field,
  label,
  placeholder,
  rows,
  focus,
  disabled,
}: {
  field: QuestionFieldState;
  label: string;
  placeholder?: string;
  rows: number;
  focus: boolean;
  disabled: boolean;
}) {
  const id = useId();
  const errorId = useId();
  const marked = useDialogFocus<HTMLTextAreaElement>(focus);
  const attach = (el: HTMLTextAreaElement | null) => {
    marked.current = el;
    field.ref.current = el;
  };
  return (
    <div className="study-field">
      <label className="dialog-label" htmlFor={id}>
        {label}
      </label>
      <textarea
        ref={attach}
        id={id}
        className="dialog-input study-question"
        rows={rows}
        placeholder={placeholder}
        value={field.text}
        autoFocus={focus}
        disabled={disabled}
        aria-invalid={field.invalid || undefined}
        aria-describedby={field.error ? errorId : undefined}
        onChange={(e) => field.change(e.target.value)}
      />
      {field.error && (
        <p className="dialog-error" id={errorId} role="alert">
          {field.error}
        </p>
      )}
    </div>
  );
}
