// A busy indicator with its text.

import { LoaderCircle } from "lucide-react";

export function Spinner({ label, className }: { label: string; className?: string }) {
  return (
    <div className={`spinner${className ? ` ${className}` : ""}`} role="status">
      <LoaderCircle className="spin" size={18} aria-hidden />
      <span>{label}</span>
    </div>
  );
}
