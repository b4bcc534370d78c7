// A view kept in a file of its own: loaded on first use (or early, on intent), showing
// "featureLoading" meanwhile and "featureLoadError" when the file cannot be loaded.

import { Component, Suspense, lazy, type ComponentType, type ReactNode } from "react";
import { useLanguage } from "../i18n";
import { Spinner } from "./Spinner";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyProps = any;

export interface LazyFile<P> {
  Component: ComponentType<P>;
  preload: () => void;
}

// One import per view for the life of the page; a failed import may be tried again later.
export function lazyFile<P extends AnyProps>(load: () => Promise<{ default: ComponentType<P> }>): LazyFile<P> {
  let pending: Promise<{ default: ComponentType<P> }> | null = null;
  const once = () => {
    pending ??= load().catch((e) => {
      pending = null;
      throw e;
    });
    return pending;
  };
  return { Component: lazy(once), preload: () => void once().catch(() => {}) };
}

class Boundary extends Component<{ fallback: ReactNode; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  render() {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}

export function LazyView({ title, children, failure }: { title: string; children: ReactNode; failure?: ReactNode }) {
  const { t } = useLanguage();
  return (
    <Boundary
      fallback={
        <div className="feature-state feature-error" role="alert">
          <p>{t("featureLoadError", title)}</p>
          {failure}
        </div>
      }
    >
      <Suspense fallback={<Spinner className="feature-state" label={t("featureLoading", title)} />}>{children}</Suspense>
    </Boundary>
  );
}
