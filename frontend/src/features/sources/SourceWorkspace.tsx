// The sources panel's place beside the body; its workspace arrives with the sources views.

import type { StoredProject } from "../../api";

export default function SourceWorkspace({ project }: { project: StoredProject }) {
  return <div className="sources-workspace" data-project={project.project.projectId} />;
}
