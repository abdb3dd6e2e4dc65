// The first-run guide and coach marks. The overlay rules call these; they do nothing until the
// guide is built.
export function maybeStartCoach() {}

export function skipGuide() {}
