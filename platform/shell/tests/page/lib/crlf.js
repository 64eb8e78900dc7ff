export const lines = 2;
export const crlf = true;
