export function formatPrice(amount: number, currency = "EUR"): string {
  return `${amount.toFixed(2)} ${currency}`;
}

export function formatDate(date: Date): string {
  return date.toISOString().slice(0, 10);
}

export function legacyFormat(amount: number): string {
  return "$" + amount;
}
