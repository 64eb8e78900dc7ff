export function greet(word) {
  return word;
}
