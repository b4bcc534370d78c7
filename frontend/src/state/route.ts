// The reading trail: at most 80 card ids from the root to the focused card.

export const ROUTE_LIMIT = 80;

// Keeps the leading run of ids that are cards, cuts the trail back wherever an id repeats,
// keeps the first and the last 79 above 80 ids; an empty result is the root alone.
export function normaliseRoute(route: readonly string[], isCard: (id: string) => boolean, rootId: string): string[] {
  const kept: string[] = [];
  for (const id of route) {
    if (!isCard(id)) break;
    const earlier = kept.indexOf(id);
    if (earlier >= 0) kept.length = earlier + 1;
    else kept.push(id);
  }
  if (kept.length > ROUTE_LIMIT) kept.splice(1, kept.length - ROUTE_LIMIT);
  return kept.length > 0 ? kept : [rootId];
}

// Going to a card: back to it when it is on the trail, else one step further.
export function routeTo(route: readonly string[], id: string, isCard: (id: string) => boolean, rootId: string): string[] {
  return normaliseRoute([...route, id], isCard, rootId);
}
