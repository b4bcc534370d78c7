// A button that shows only an icon. Its label is both its accessible name and its tooltip, so the
// two cannot drift apart; a tooltip that says more (a shortcut, a longer phrase) is given apart.

import type { ButtonHTMLAttributes, ReactNode, Ref } from "react";

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "aria-label" | "title" | "type" | "children"> {
  label: string;
  // The tooltip when it is not the label itself.
  tooltip?: string;
  // The icon, drawn aria-hidden by its caller: the label names the button.
  children: ReactNode;
  ref?: Ref<HTMLButtonElement>;
}

export function IconButton({ label, tooltip, className, children, ...rest }: IconButtonProps) {
  return (
    <button type="button" className={className ? `icon-button ${className}` : "icon-button"} aria-label={label} title={tooltip ?? label} {...rest}>
      {children}
    </button>
  );
}
