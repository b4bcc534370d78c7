// Keeping shared projects in step with the service: a local copy's edits are published when
// nobody else published in between, the service's version is taken otherwise, and when both
// changed the record is reported as a shared-version conflict.

import type { Project, ProjectAccess, ProjectLinkRequest, StoredProject } from "../../api";
import { readBaseline, writeBaseline } from "./baselines";
import { digestOf, mergeScheme, schemeOf, type Scheme } from "./scheme";

export interface SharedLink {
  id: string;
  projectId: string;
  version: number;
  access: ProjectAccess;
  scheme?: Scheme;
}

export interface SharingCommands {
  link: (request: ProjectLinkRequest) => Promise<unknown>;
  applyLinkProject: (project: Project, access: ProjectAccess, expected: Project | null) => Promise<StoredProject>;
}

export const SHARE_VERSION_CONFLICT = "SHARE_VERSION_CONFLICT";

const documentDigest = (doc: { projectId: string; scheme: Scheme }) => digestOf(schemeOf({ ...(doc.scheme as unknown as Project), projectId: doc.projectId }));

export async function keepInStep(
  owner: string,
  link: SharedLink,
  local: StoredProject | null,
  valid: () => boolean,
  mode: "shared" | "local" | null,
  commands: SharingCommands,
): Promise<StoredProject | null> {
  const baseline = readBaseline(owner, link.id);
  const localDigest = local ? await digestOf(schemeOf(local.project)) : null;
  const changedLocally = !!local && (!baseline || localDigest !== baseline.hash);
  const localAccess = local?.access ?? "owner";
  if ((local && !changedLocally && baseline?.version === link.version && localAccess === link.access) || !valid()) return null;

  if (local && link.access !== "view" && (mode === "local" || (!mode && changedLocally && baseline?.version === link.version))) {
    const published = (await commands.link({ action: "update", id: link.id, version: link.version, scheme: schemeOf(local.project) })) as SharedLink & { scheme: Scheme };
    writeBaseline(owner, link.id, { version: published.version, hash: await documentDigest(published) });
    if (localAccess === published.access || !valid()) return null;
    return commands.applyLinkProject(local.project, published.access, local.project);
  }

  const shared = (link.scheme ? link : await commands.link({ action: "get", id: link.id })) as SharedLink & { scheme: Scheme };
  const received = { ...shared.scheme, projectId: shared.projectId };
  const receivedDigest = await digestOf(schemeOf(received as unknown as Project));
  const same = localDigest === receivedDigest;
  if (!valid()) return null;
  if (!same && changedLocally && !mode && shared.access !== "view") throw SHARE_VERSION_CONFLICT;
  let applied: StoredProject | null = null;
  if (!same || !local || localAccess !== shared.access)
    applied = await commands.applyLinkProject(mergeScheme(received, shared.projectId, local?.project ?? null), shared.access, local?.project ?? null);
  writeBaseline(owner, link.id, { version: shared.version, hash: receivedDigest });
  return applied;
}
