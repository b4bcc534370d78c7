import { useEffect, useState } from "react";
import { invoke } from "./bridge";
import logo from "./assets/pellumbrax-logo.svg";

interface ProjectSummary {
  id: string;
  title: string;
}

type Projects = { state: "loading" } | { state: "ready"; list: ProjectSummary[] } | { state: "failed"; error: string };

export function App() {
  const [projects, setProjects] = useState<Projects>({ state: "loading" });

  useEffect(() => {
    let live = true;
    invoke<ProjectSummary[]>("list_projects").then(
      (list) => live && setProjects({ state: "ready", list: Array.isArray(list) ? list : [] }),
      (error: string) => live && setProjects({ state: "failed", error }),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="frame">
      <header className="brand">
        <img src={logo} alt="" width={40} height={40} />
        <h1 id="product-name">Pellumbrax</h1>
      </header>
      <section className="projects" aria-live="polite">
        {projects.state === "loading" && <p className="muted">…</p>}
        {projects.state === "failed" && (
          <p className="error" id="projects-error">
            {projects.error}
          </p>
        )}
        {projects.state === "ready" && (
          <ul id="project-list">
            {projects.list.map((p) => (
              <li key={p.id}>{p.title}</li>
            ))}
          </ul>
        )}
      </section>
    </main>
  );
}
