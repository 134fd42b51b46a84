import { formatDate, formatPrice } from "../utils/format";

test("formats prices and dates", () => {
  expect(formatPrice(3)).toBe("3.00 EUR");
  expect(formatDate(new Date("2024-05-01T10:00:00Z"))).toBe("2024-05-01");
});
