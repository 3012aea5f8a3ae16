// Saving generated content as a file: a temporary object address and a
// temporary link clicked at once; nothing is sent anywhere.

/** Offers `content` as a download called `name` of the given type. */
export function saveDownload(name: string, type: string, content: BlobPart): void {
  const url = URL.createObjectURL(new Blob([content], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.style.display = 'none';
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    URL.revokeObjectURL(url);
  }
}

/** Today's date in UTC as year-month-day ("2026-12-13"), for file names. */
export function utcDate(now: Date = new Date()): string {
  return now.toISOString().slice(0, 10);
}
