// A view kept in a file of its own: loaded on first use (or early, on intent), showing
// "featureLoading" meanwhile and "featureLoadError" when the file cannot be loaded.

import { Component, Suspense, lazy, useState, type ComponentType, type ReactNode } from "react";
import { useLanguage } from "../i18n";
import { Spinner } from "./Spinner";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyProps = any;

export interface LazyFile<P> {
  Component: ComponentType<P>;
  // Fetches the file; settles once it is here or could not be loaded.
  preload: () => Promise<void>;
}

// One import per view for the life of the page; a failed import may be tried again later.
// A view whose file is already here is drawn at once: suspending on it would show the fallback
// for a frame and hold the view back for React's reveal throttle (300 ms after a fallback).
export function lazyFile<P extends AnyProps>(load: () => Promise<{ default: ComponentType<P> }>): LazyFile<P> {
  let pending: Promise<{ default: ComponentType<P> }> | null = null;
  let loaded: ComponentType<P> | null = null;
  const once = () => {
    pending ??= load().then(
      (module) => {
        loaded = module.default;
        return module;
      },
      (e) => {
        pending = null;
        throw e;
      },
    );
    return pending;
  };
  const Lazy = lazy(once);
  // Each shown view keeps the road it started on, so it is never mounted a second time.
  function View(props: P) {
    const [Shown] = useState<ComponentType<AnyProps>>(() => loaded ?? Lazy);
    return <Shown {...(props as AnyProps)} />;
  }
  return { Component: View, preload: () => once().then(() => {}, () => {}) };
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
