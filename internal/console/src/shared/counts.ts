// Counters over list answers, which hold at most one page of rows.

/** The rows one list read asks for ("limit=50"). */
export const PAGE_SIZE = 50;

/** The number of rows answered; a full page may hide more, so it reads "50+". */
export function answeredCount(rows: number): string {
  return rows >= PAGE_SIZE ? `${PAGE_SIZE}+` : String(rows);
}
