// Hands an address (a data: or blob: URL) to the web view's download, saved as `name`.
export function downloadLink(href: string, name: string): void {
  const link = document.createElement('a');
  link.href = href;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
}
