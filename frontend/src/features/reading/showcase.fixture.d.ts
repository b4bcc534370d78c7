export function showcase(ru: boolean): unknown;
