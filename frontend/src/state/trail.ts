// The reading trail's steps: navigating to a new trail, back, forward, jumping to an entry and
// opening a card. Each step takes the trail and the forward list (the cards stepped back from,
// most recent first) and gives both anew, or null when nothing changes.

import { ROUTE_LIMIT } from "./route";

export interface Trail {
  route: string[];
  forward: string[];
}

// The trail rules: a repeated id cuts back to its earlier occurrence; above the limit the first
// id and the last 79 are kept.
export function trailRules(ids: readonly string[]): string[] {
  const kept: string[] = [];
  for (const id of ids) {
    const earlier = kept.indexOf(id);
    if (earlier >= 0) kept.length = earlier + 1;
    else kept.push(id);
  }
  if (kept.length > ROUTE_LIMIT) kept.splice(1, kept.length - ROUTE_LIMIT);
  return kept;
}

const same = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);
const isPrefix = (a: readonly string[], b: readonly string[]) => a.length <= b.length && a.every((x, i) => x === b[i]);

export function navigate(trail: Trail, ids: readonly string[], keepForward = false): Trail | null {
  const route = trailRules(ids);
  if (route.length === 0 || same(route, trail.route)) return null;
  let forward = trail.forward;
  if (!keepForward)
    forward = isPrefix(route, trail.route) ? [...trail.route.slice(route.length), ...trail.forward] : [];
  return { route, forward };
}

export function back(trail: Trail): Trail | null {
  if (trail.route.length < 2) return null;
  return { route: trail.route.slice(0, -1), forward: [trail.route[trail.route.length - 1], ...trail.forward] };
}

export function forwardCandidate(trail: Trail, isCard: (id: string) => boolean): number {
  return trail.forward.findIndex((id) => isCard(id) && !trail.route.includes(id));
}

export function stepForward(trail: Trail, isCard: (id: string) => boolean): Trail | null {
  const at = forwardCandidate(trail, isCard);
  if (at < 0) return null;
  return { route: trailRules([...trail.route, trail.forward[at]]), forward: trail.forward.slice(at + 1) };
}

export function jump(trail: Trail, index: number): Trail | null {
  if (index < 0 || index >= trail.route.length - 1) return null;
  return {
    route: trail.route.slice(0, index + 1),
    forward: [...trail.route.slice(index + 1), ...trail.forward],
  };
}

// Opening a card: a root of the map graph not on the trail starts a trail of its own; any other
// card is appended, and the rules cut back when it was there already.
export function openCard(trail: Trail, id: string, isCard: (id: string) => boolean, isRoot: (id: string) => boolean): Trail | null {
  if (!isCard(id) || trail.route[trail.route.length - 1] === id) return null;
  if (isRoot(id) && !trail.route.includes(id)) return navigate(trail, [id]);
  return navigate(trail, [...trail.route, id]);
}
