// The one failure type of request handlers: an HTTP status, a short machine-readable code and a
// Russian message for the user. The router turns it into the JSON body {error, message}.
export class ApiFailure extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly headers: Record<string, string> = {},
  ) {
    super(message);
  }
}

export const badRequest = (message = "Некорректный запрос", code = "bad_request") => new ApiFailure(400, code, message);
export const unauthorized = (message = "Сессия истекла", code = "unauthorized") => new ApiFailure(401, code, message);
export const forbidden = (message = "Недостаточно прав", code = "forbidden") => new ApiFailure(403, code, message);
export const notFound = (message = "Не найдено", code = "not_found") => new ApiFailure(404, code, message);
export const conflict = (message: string, code = "conflict") => new ApiFailure(409, code, message);
export const tooLarge = (message: string) => new ApiFailure(413, "too_large", message);
export const unsupportedType = (message = "Неподдерживаемый тип файла") => new ApiFailure(415, "unsupported_type", message);
export const tooFrequent = (message: string, retryAfterSec: number) =>
  new ApiFailure(429, "rate_limited", message, { "Retry-After": String(Math.max(1, Math.ceil(retryAfterSec))) });
export const tooManyPixels = () =>
  new ApiFailure(400, "image_too_large", "Изображение слишком большое: не больше 16384 точек по стороне и 40 мегапикселей");
