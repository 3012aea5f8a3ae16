// Catches the files a view offers for download, in jsdom (which has no object
// addresses and no Blob.text()).
import { vi } from 'vitest';

/** The text of `blob`. */
export function readText(blob: Blob): Promise<string> {
  return new Promise<string>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsText(blob);
  });
}

/** Records every saved download's name and content; `revoke` sees the released addresses. */
export function captureDownload() {
  const saved: { name: string; blob: Blob }[] = [];
  let pending: Blob | undefined;
  const revoke = vi.fn();
  class TestURL extends URL {
    static createObjectURL(blob: Blob) {
      pending = blob;
      return 'blob:report';
    }
    static revokeObjectURL = revoke;
  }
  vi.stubGlobal('URL', TestURL);
  vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
    saved.push({ name: this.download, blob: pending! });
  });
  return { saved, revoke };
}
