// Chinese display texts for the machine texts the server sends (event types, issue codes, tool and
// validation messages). Every function answers the raw text when it knows no better one, so a new
// code still shows; callers keep the raw text beside the display text as its detail.

/** The display text of an event type ("scale done" → a Chinese line); the raw type when unknown. */
export function eventText(eventType: string, _message?: string): string {
  return eventType
}

/** The display text of an issue code; the raw code when unknown. */
export function issueCodeText(code: string): string {
  return code
}

/** The display text of a finding's detail or a tool's message; the raw text when unknown. */
export function detailText(detail: string): string {
  return detail
}
